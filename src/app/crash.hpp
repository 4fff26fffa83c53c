// What happens when the program breaks its own contract: a report line on
// standard error and exit code 101. Crash reports in the data folder are
// written by the crash hook once it is installed.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fatal.hpp"

namespace palvorin::app {

using platform::fatal;
using platform::kCrashExitCode;

// Installs the process's crash hook: every uncaught exception or call of
// std::terminate ends in `fatal`.
void install_crash_hook(const std::filesystem::path& data_folder);

}  // namespace palvorin::app
