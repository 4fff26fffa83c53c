// The hang guard: a thread "watchdog" sends the main thread a small probe
// every second; when the main thread has not run one for 8 s, the guard
// samples the main thread's stack and writes one hang report (hang.json).
// Also the test hook that blocks the main thread on request.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guards/report.hpp"
#include "platform/env.hpp"
#include "store/clock.hpp"

namespace palvorin::guards {

// Queues a task for the main thread's event loop; false when the loop has
// ended and takes no more tasks.
using PostToMain = std::function<bool(std::function<void()>)>;

// What the guard needs of the main thread: a way to run tasks there, and the
// thread itself for sampling its stack.
struct MainThread {
  PostToMain post;
  pthread_t id;
};

// The guard loop: true when the main thread stayed silent for 8 s (a hang),
// false when a probe could not be posted. Ticks once per `sleeper` second; a
// tick more than 5 s late (the computer slept) restarts the wait.
bool wait_for_hang(const PostToMain& post, const store::Clock& clock, store::Sleeper& sleeper);

// A code address resolved to the module that holds it.
struct LoadedModule {
  std::string path;
  std::uintptr_t base = 0;
};
using ModuleLookup = std::function<std::optional<LoadedModule>(std::uintptr_t address)>;

// The frames of a stack sample, innermost first: zero addresses dropped,
// runs of one address collapsed, at most 50; each named by its module's file
// and its offset there, or by the bare address outside every module.
std::vector<Frame> hang_frames(const std::vector<std::uintptr_t>& addresses,
                               const ModuleLookup& lookup);

// The module of a loaded address in this process.
std::optional<LoadedModule> loaded_module(std::uintptr_t address);

// The value of WENDRAGO_TEST_FAILURE when it is set and valid UTF-8.
std::optional<std::string> test_failure_setting(const platform::Env& env);

// Called once on the main thread by the shell's set-up: starts the thread
// "watchdog" for `main`, and with `test_failure` (the value of
// WENDRAGO_TEST_FAILURE) the thread "test-failure".
void start_hang_guard(MainThread main, std::filesystem::path data_folder,
                      std::optional<std::string> test_failure);

}  // namespace palvorin::guards
