/*
 * Fills one reply for the main window from two sources: values held in Core, copied under its
 * lock, and the files of the data folder, read afterwards. The waiting dictations are found on the
 * way by filtering the listed recordings on their metadata and adding up their segments.
 */
#include "app/view_state.hpp"

#include "app/run_app.hpp"
#include "audio/segments.hpp"
#include "base/brand.hpp"
#include "store/hotkey_text.hpp"
#include "store/record_files.hpp"

namespace palvorin::app {

std::vector<records::PendingRecording> pending_dictations(const std::filesystem::path& recordings) {
  std::vector<records::PendingRecording> pending;
  for (const auto& [folder, meta] : audio::list_recordings(recordings)) {
    if (meta.kind.value_or(records::RecordingKind::Dictation) != records::RecordingKind::Dictation)
      continue;
    if (meta.state.value_or(records::RecordingState::Pending) != records::RecordingState::Pending)
      continue;
    double seconds = 0;
    // A recording whose segment list is empty stays in the result with 0 seconds; segments of 2, 3
    // and 1.5 seconds give 6.5.
    for (const auto& segment : audio::read_segments(folder)) seconds += segment.seconds;
    pending.push_back({meta.id, meta.createdAt, seconds, meta.error, meta.failed});
  }
  return pending;
}

records::ViewState read_view_state(core::Core& core, const std::filesystem::path& data,
                                   const platform::KeyLayout& layout, bool autostart) {
  records::ViewState view;
  core.app_state.with([&](core::AppState& s) {
    view.settings = s.current_settings;
    // Without a running meeting the field keeps its default.
    if (s.running_meeting) view.meetingStarted = s.running_meeting->started_at;
    view.hotkeyProblem = core.shared.hotkey_problem.copy();
  });
  const auto recordings = data / "recordings";
  view.history = store::load_history(data);
  view.pending = pending_dictations(recordings);
  view.archivePath = recordings.string();
  view.autostart = autostart;
  // Works on the settings copied above, so it must stay after that block.
  view.hotkeyLabel = store::hotkey_label(view.settings.hotkey, layout);
  view.version = base::kAppVersion;
  view.review = store::load_review_state(data);
  view.teamSnippets = store::load_team_snippets(data);
  return view;
}

}  // namespace palvorin::app
