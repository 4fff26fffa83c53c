/*
 * Pastes the kept transcript over the text that was pasted before. What the job needs is copied
 * out of the application state in one locked step; then the original is forgotten, the bar
 * refreshed and the paste started on its own thread, so the caller does not wait for it.
 */
#include "dictation/use_original.hpp"

#include <optional>
#include <thread>

#include "dictation/hotkey.hpp"
#include "dictation/paste.hpp"

namespace palvorin::dictation {

OriginalSwapBar swap_bar_of(BarApp& bar) {
  return OriginalSwapBar{
      [&bar] { dictation::refresh_overlay_window(bar); },
      [&bar](const std::string& text) { dictation::show_notice(bar, "info", text, 0); }};
}

void use_original_body(core::Core& core, const OriginalSwapBar& bar) {
  struct Job {
    core::KeptOriginal kept;
    bool started_in_other_app;
    std::optional<std::uint32_t> start_pid;
  };
  const std::optional<Job> job = core.app_state.with([](core::AppState& s) -> std::optional<Job> {
    if (!s.kept_original) return std::nullopt;
    return Job{*s.kept_original, s.started_in_other_app, s.front_pid};
  });
  if (!job) return;
  forget_original(core, job->kept.dictation_no);
  bar.refresh();
  // The thread is never joined, so `core` and whatever `info_notice` refers to must outlive it;
  // job and notice are copies.
  std::thread([&core, job = *job, notice = bar.info_notice] {
    dictation::paste_original(core.desktop, core.sleeper, job.kept.transcript,
                              job.started_in_other_app, job.start_pid, notice);
  }).detach();
}

}  // namespace palvorin::dictation
