// The end of the process after a broken programming contract: one line on
// standard error and exit code 101. Every library may call it; the crash
// hook that start-up installs ends here too.
#pragma once

#include <string_view>

namespace palvorin::platform {

inline constexpr int kCrashExitCode = 101;

[[noreturn]] void fatal(std::string_view message);

}  // namespace palvorin::platform
