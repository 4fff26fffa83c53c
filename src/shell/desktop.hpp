// The running desktop program as the shell's handlers reach it: the shared
// state, the windows, and the parts that later subsystems fill in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace palvorin::shell {

// What the windows and the tray need of the updater.
class UpdateChecks {
 public:
  virtual ~UpdateChecks() = default;
  // The last update check, none before the first (read under its lock).
  virtual std::optional<std::chrono::system_clock::time_point> last_check() = 0;
  // Starts one quiet check (no notices, no immediate install); returns at once.
  virtual void start_quiet_check() = 0;
  // The tray's "updates" item: installs a waiting update, else checks.
  virtual void check_updates() = 0;
  // Starts the installer of a downloaded update that waits; nothing when none.
  virtual void install_waiting_update() = 0;
};

// No updater: nothing was ever checked, and nothing is started.
class NoUpdates final : public UpdateChecks {
 public:
  std::optional<std::chrono::system_clock::time_point> last_check() override { return std::nullopt; }
  void start_quiet_check() override {}
  void check_updates() override {}
  void install_waiting_update() override {}
};

// The bodies behind tray items that belong to the meeting side; empty ones
// do nothing.
struct TrayHooks {
  std::function<void()> toggle_meeting;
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
};

}  // namespace palvorin::shell
