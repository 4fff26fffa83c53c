// The crash hook: a broken contract (fatal()) or an uncaught exception on any
// thread leaves crash.json in the data folder before the process ends, and a
// fatal signal leaves a native crash record (native.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/report.hpp"

namespace palvorin::guards {

// Installs the hook for the rest of the process, once, right after start-up
// has the data folder: fatal() and std::terminate write crash.json there, and
// the fatal signals write their native records.
void install(const std::filesystem::path& data_folder);

// The frames of a broken contract at `file`:`line`, from the stack trace as
// text ("N: symbol" lines, each followed by "at path:line:column" lines).
// The first frame is the place itself; frames of the standard library, the
// runtime and the hook are left out; at most 50.
std::vector<Frame> panic_frames(std::string_view file, std::uint32_t line, std::string_view trace);

// A demangled C++ name in the "::"-path form the trace carries: no return
// type, no argument lists or qualifiers, no anonymous namespaces, and a
// lambda's call operator named by the function that holds the lambda.
std::string symbol_path(std::string_view demangled);

namespace crash_hook {

// The stack trace of the calling thread as the text panic_frames reads.
std::string capture_trace();

}  // namespace crash_hook

}  // namespace palvorin::guards
