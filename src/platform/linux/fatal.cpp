#include "platform/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace palvorin::platform {

namespace {

// Written once by start-up, read by any thread that fails.
std::atomic<CrashHook> installed_hook{nullptr};

}  // namespace

CrashHook set_crash_hook(CrashHook hook) {
  return installed_hook.exchange(hook);
}

void run_crash_hook(const std::source_location& where) {
  // A failure inside the hook comes back here on the same thread: run it once.
  thread_local bool running = false;
  const CrashHook hook = installed_hook.load();
  if (hook == nullptr || running) return;
  running = true;
  hook(where);
  running = false;
}

void fatal(std::string_view message, const std::source_location& where) {
  run_crash_hook(where);
  std::string line = "palvorin: fatal: ";
  line.append(message);
  line.push_back('\n');
  // write(2) directly: no allocation inside stdio, safe whatever state it is in.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kCrashExitCode);
}

}  // namespace palvorin::platform
