// The running desktop program as the shell's handlers reach it: the shared
// state, the windows, and the parts that later subsystems fill in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace palvorin::shell {

// What the windows and the tray need of the updates.
class UpdateChecks {
 public:
  virtual ~UpdateChecks() = default;
  // The main window is about to open: starts a quiet check when the last
  // one began an hour ago or more; returns at once.
  virtual void check_on_window_open() = 0;
  // The tray's "updates" item and the page's link: installs a waiting
  // update, else starts a check whose outcome the bar shows; returns at once.
  virtual void check_updates() = 0;
  // The tray's quit: puts a waiting update in place of the program, whatever
  // became of earlier tries; nothing when none waits. Its failure is dropped.
  virtual void install_waiting_update() = 0;
};

// No updates: nothing is ever checked or installed.
class NoUpdates final : public UpdateChecks {
 public:
  void check_on_window_open() override {}
  void check_updates() override {}
  void install_waiting_update() override {}
};

// The bodies behind tray items that belong to the meeting side; empty ones
// do nothing.
struct TrayHooks {
  // Starts ("Meeting aufnehmen") or ends ("Meeting beenden") a meeting.
  std::function<void(core::MeetingIntent)> meeting;
  std::function<void()> copy_recording_notice;
  // "pause", "resume" or "finish" for the running recording.
  std::function<void(std::string_view action)> bar_action;
  // Whether a running capture is paused; without it none is.
  std::function<bool(const core::ActiveRecording&)> capture_paused;
};

struct DesktopApp {
  core::Core& core;
  platform::Shell& shell;
  UpdateChecks& updates;
  const platform::KeyLayout& layout;
  std::filesystem::path data;
  // Puts back an output volume lowered for a recording.
  std::function<void()> restore_output_volume;
  TrayHooks hooks;
  // Ends a running meeting before the program ends, as the user's end
  // does; returns once its audio and its end are written.
  std::function<void()> end_meeting{};
};

}  // namespace palvorin::shell
