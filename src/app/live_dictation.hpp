// The dictation as it runs on this desktop: the recording bar, the run from
// press to result, the result handling and the background worker, joined to
// the real capture, cues, ducking, clipboard, keyboard and windows.
#pragma once

#include <filesystem>
#include <memory>

#include "account/account_app.hpp"
#include "core/core.hpp"
#include "dictation/bar.hpp"
#include "dictation/dictation_run.hpp"
#include "meetings/meeting_run.hpp"
#include "meetings/sync_worker.hpp"
#include "service/runtime.hpp"
#include "shell/bar_window.hpp"
#include "shell/desktop.hpp"

namespace palvorin::app {

class LiveDictation {
 public:
  // `data` is the data folder; the shell must outlive this.
  LiveDictation(core::Core& core, platform::Shell& shell, const platform::KeyLayout& layout,
                service::Runtime& runtime, std::filesystem::path data);
  ~LiveDictation();
  LiveDictation(const LiveDictation&) = delete;
  LiveDictation& operator=(const LiveDictation&) = delete;

  // The program whose tray the bar keeps in line with the recording.
  void attach_app(shell::DesktopApp& app);
  dictation::BarApp& bar();
  dictation::DictationRun& run();
  // The bar's click-through checks; they run while the bar is visible.
  shell::OverlayTask& overlay_task();
  meetings::MeetingRun& meeting();
  // The tray's meeting item: starts or ends a meeting on the pool for
  // blocking work; a failure shows on the bar.
  void meeting_in_background(core::MeetingIntent intent);
  // The tray's notice item: copies the consent notice and says so on the
  // bar; returns at once.
  void copy_notice_in_background();
  // The call watch's thread, for the life of the program.
  void start_call_watch();
  // The worker's outlets; tasks that outlive a call may keep them.
  std::shared_ptr<meetings::WorkerOutlets> worker_outlets();
  // The account side's view of the program: the bar's runtime and the main
  // window's "changed".
  account::AccountApp account_app();

  struct Wiring;

 private:
  std::unique_ptr<Wiring> wiring_;
};

}  // namespace palvorin::app
