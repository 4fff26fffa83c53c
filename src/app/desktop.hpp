// The desktop application on GTK: the windows, the tray and the page bridge
// built by the set-up, then the main thread's event loop until quit.
#pragma once

#include <filesystem>
#include <memory>

#include "app/event_loop.hpp"
#include "core/core.hpp"
#include "platform/env.hpp"
#include "platform/restart.hpp"
#include "platform/single_instance.hpp"
#include "service/runtime.hpp"
#include "shell/desktop.hpp"

namespace palvorin::app {

// What start-up hands to the shell once Core exists.
struct StartedApp {
  core::Core& core;
  StopSignals& stops;
  bool first_start = false;
  std::filesystem::path data;
  service::Runtime& runtime;
  const platform::Env& env;
  // This run's private folder (the single-instance folder) and its claim;
  // the claim may be empty where no other start can reach this one.
  std::filesystem::path runtime_folder;
  std::unique_ptr<platform::InstanceGuard> instance;
  // The program's file as it was at start, and its arguments: an update
  // replaces that file and runs it again.
  platform::ProgramImage program{};
};

// Starts the program again in this process once an update replaced its
// file: the exit hooks of `app` run (a lowered volume goes back), this
// run's single-instance place is given up, and the file runs with the same
// arguments. Never returns (see platform::restart_program).
[[noreturn]] void restart_after_update(shell::DesktopApp& app, StartedApp& started);

// Never returns: the process ends with the event loop's exit code, without
// waiting for the runtime's threads.
[[noreturn]] void run_desktop(StartedApp& started);

}  // namespace palvorin::app
