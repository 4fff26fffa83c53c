// The end of the process after a broken programming contract: the crash hook
// (when start-up installed one), then one line on standard error and exit
// code 101. Every library may call it.
#pragma once

#include <source_location>
#include <string_view>

namespace palvorin::platform {

inline constexpr int kCrashExitCode = 101;

// Runs on the failing thread with the place of the failure, before the
// process ends; it must not end the process itself.
using CrashHook = void (*)(const std::source_location& where);

// Installs `hook` for the rest of the process and gives the one it replaces
// (none at first).
CrashHook set_crash_hook(CrashHook hook);

// Runs the installed hook, if any, for a failure at `where`.
void run_crash_hook(const std::source_location& where);

[[noreturn]] void fatal(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace palvorin::platform
