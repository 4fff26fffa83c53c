// The program as the account's work reaches it: Core, the runtime that runs
// its detached tasks, and the main window's "changed" event. Cheap to copy
// into a task; Core outlives every task.
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>

#include "core/core.hpp"

namespace palvorin::account {

struct AccountApp {
  core::Core& core;
  asio::any_io_executor tasks;
  // Emits "changed" to the main window, which then reads its state again;
  // empty where there is no window.
  std::function<void()> changed;
};

}  // namespace palvorin::account
