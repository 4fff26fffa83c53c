/*
 * Has the service write a new protocol for a finished meeting and stores it in the recording's
 * Meta. The checks come first, then the processing mark is taken and held across the wait for the
 * service and the write. After that the archive is asked for a new copy and the worker is woken.
 */
#include "meetings/rewrite.hpp"

#include <optional>

#include "audio/segments.hpp"
#include "meetings/protocol_texts.hpp"
#include "records/meta.hpp"
#include "service/server.hpp"

namespace palvorin::meetings {

namespace {

// Releases a recording's processing mark however the rewrite ends.
class ProcessingMark {
 public:
  // Does not set the mark but takes over one already set. Create it only after mark_processing
  // succeeded, or its end would release somebody else's mark.
  ProcessingMark(core::Core& core, std::string id) : core_(core), id_(std::move(id)) {}
  // A copy would release the same mark a second time.
  ProcessingMark(const ProcessingMark&) = delete;
  ProcessingMark& operator=(const ProcessingMark&) = delete;
  ~ProcessingMark() { core::unmark_processing(core_, id_); }

 private:
  core::Core& core_;
  std::string id_;
};

bool has_transcript(const records::Meta& meta) {
  return meta.kind == records::RecordingKind::Meeting &&
         meta.state == records::RecordingState::Done && !meta.lines.empty();
}

}  // namespace

// The strings and the path are taken by value because the coroutine needs them after it has been
// suspended. `core` is only referenced and must outlive the task.
service::Task<std::expected<void, std::string>> rewrite_protocol(core::Core& core,
                                                                 std::filesystem::path recordings,
                                                                 std::string id,
                                                                 std::string template_id,
                                                                 MarkForResend mark_for_resend) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) co_return std::unexpected(folder.error());
  const std::optional<records::Meta> meta = records::read_meta(*folder);
  if (!meta) co_return std::unexpected(std::string(audio::kNoSuchRecording));
  if (!has_transcript(*meta)) co_return std::unexpected(std::string(kNoTranscriptText));
  // Comes last of the checks, so that none of their early returns can leave the mark set.
  if (!core::mark_processing(core, id)) co_return std::unexpected(std::string(kBusyText));

  {
    // The block ends before the worker is notified, so the recording's mark is already released by
    // then.
    const ProcessingMark held(core, id);
    const std::filesystem::path data = core.install_entry.data_folder();
    // Copies the settings out, so nothing refers to the shared state while the service works.
    const records::Settings settings =
        core.app_state.with([](core::AppState& s) { return s.current_settings; });
    const service::ApiServer server(settings, std::nullopt, data, core.api, core.install_entry);
    auto asking = server.summarize_meeting(dialogue_text(*meta), meta->language, meta->id,
                                           meta->node, template_id);
    service::ApiResult<records::Summary> summary = co_await std::move(asking);
    if (!summary) co_return std::unexpected(summary.error().text());

    // The record may have changed while the service worked; only the
    // protocol and its template are replaced.
    std::optional<records::Meta> fresh = records::read_meta(*folder);
    if (!fresh) co_return std::unexpected(std::string(audio::kNoSuchRecording));
    // Must run before the move below, which empties the summary. If the service names no template,
    // the requested one is recorded.
    fresh->template_ = summary->template_.empty() ? template_id : summary->template_;
    fresh->summary = std::move(*summary);
    if (!records::write_meta(*folder, *fresh))
      co_return std::unexpected(std::string(kNotSavedText));
  }

  // The protocol is already saved, so a failed request to the archive does not fail the rewrite;
  // it only leaves the worker asleep. Without a callback the worker is woken anyway.
  if (!mark_for_resend || mark_for_resend(id)) core.work_notify->notify();
  co_return std::expected<void, std::string>();
}

}  // namespace palvorin::meetings
