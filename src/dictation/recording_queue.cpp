/*
 * Connects the recording queue to the running application. process_recording hands a folder to the
 * pass loop, while the two retry functions rewrite meta.json and then wake the worker through
 * work_notify. Each rewrite holds the recording's id in the processing set, so a recording that is
 * already held there is skipped.
 */
#include "dictation/recording_queue.hpp"

#include "audio/segments.hpp"
#include "records/meta.hpp"
#include "service/server.hpp"

namespace palvorin::dictation {

namespace {

// Runs `change` on the recording only while no pass works on it: the
// recording is held in the processing set for the time of the change.
template <class F>
bool while_not_processed(core::Core& core, const std::string& id, F&& change) {
  if (!core::mark_processing(core, id)) return false;
  change();
  // A return inside `change` leaves only the lambda, so the id is freed here also when
  // retry_recording_body gives up early.
  core::unmark_processing(core, id);
  return true;
}

}  // namespace

service::Task<QueueOutcome> process_recording(core::Core& core, std::filesystem::path folder,
                                              const store::Clock& clock,
                                              const MeetingTranscripts* meetings) {
  records::Settings settings =
      core.app_state.with([](core::AppState& s) { return s.current_settings; });
  std::optional<std::string> team_template = core.team_meeting_template.copy();
  // Settings and template are the copies taken above, so a change of settings during the run does
  // not reach its later passes. The captured locals live in the coroutine frame, which lasts until
  // the awaited run has ended.
  ServerMaker make_server = [&] {
    return std::make_unique<service::ApiServer>(settings, team_template, core.install_entry.data_folder(),
                                                core.api, core.install_entry);
  };
  co_return co_await dictation::run_queue_passes(std::move(folder), std::move(make_server), clock,
                                                 core.api.blocking(), &core.held_back, meetings);
}

void retry_now_body(core::Core& core, const std::filesystem::path& recordings) {
  for (auto& [folder, meta] : audio::list_recordings(recordings)) {
    if (meta.state == records::RecordingState::Done || meta.nextTry == 0) continue;
    while_not_processed(core, meta.id, [&] {
      // Only the schedule is cleared; `failed` and `attempts` keep their values, unlike in
      // retry_recording_body.
      meta.nextTry = 0;
      (void)records::write_meta(folder, meta);
      core.held_back.release(meta.id);
    });
  }
  core.work_notify->notify();
}

std::expected<void, std::string> retry_recording_body(core::Core& core,
                                                      const std::filesystem::path& recordings,
                                                      std::string_view id) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  std::expected<void, std::string> written;
  const bool changed = while_not_processed(core, std::string(id), [&] {
    auto meta = records::read_meta(*folder);
    if (!meta) {
      written = std::unexpected(std::string(audio::kNoSuchRecording));
      return;
    }
    meta->failed = false;
    meta->attempts = 0;
    meta->nextTry = 0;
    meta->error.reset();
    written = records::write_meta(*folder, *meta);
    if (written) core.held_back.release(meta->id);
  });
  // For a recording that is held elsewhere `written` still has its initial success, so the caller
  // gets no error and the worker is woken all the same.
  if (changed && !written) return written;
  core.work_notify->notify();
  return {};
}

}  // namespace palvorin::dictation
