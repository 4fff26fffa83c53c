// What happens when the program breaks its own contract: a report line on
// standard error and exit code 101. Crash reports in the data folder are
// written by the crash hook once it is installed.
#pragma once

#include <filesystem>
#include <string_view>

namespace palvorin::app {

inline constexpr int kCrashExitCode = 101;

// Ends the process after a broken programming contract.
[[noreturn]] void fatal(std::string_view message);

// Installs the process's crash hook: every uncaught exception or call of
// std::terminate ends in `fatal`.
void install_crash_hook(const std::filesystem::path& data_folder);

}  // namespace palvorin::app
