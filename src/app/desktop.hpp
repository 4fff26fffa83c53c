// The desktop application on GTK: the windows, the tray and the page bridge
// built by the set-up, then the main thread's event loop until quit.
#pragma once

#include <filesystem>
#include <memory>

#include "core/core.hpp"
#include "platform/env.hpp"
#include "platform/single_instance.hpp"
#include "service/runtime.hpp"

namespace palvorin::app {

// What start-up hands to the shell once Core exists.
struct StartedApp {
  core::Core& core;
  bool first_start = false;
  std::filesystem::path data;
  service::Runtime& runtime;
  const platform::Env& env;
  // This run's private folder (the single-instance folder) and its claim;
  // the claim may be empty where no other start can reach this one.
  std::filesystem::path runtime_folder;
  std::unique_ptr<platform::InstanceGuard> instance;
};

// Never returns: the process ends with the event loop's exit code, without
// waiting for the runtime's threads.
[[noreturn]] void run_desktop(StartedApp& started);

}  // namespace palvorin::app
