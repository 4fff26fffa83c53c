// Native crashes: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// never reaches the crash hook. Its handler, on an alternate stack and with
// async-signal-safe calls only, leaves one record in the folder
// "native-crashes" of the data folder and lets the signal end the process.
// A record has the shape of an "Application Error" event (time, executable,
// version, faulting module, exception code, offset in the module), so that
// the next start reads it like the system's crash log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace palvorin::guards {

inline constexpr char kNativeCrashFolder[] = "native-crashes";

// Installs the handlers for the rest of the process, and an alternate stack
// for the calling thread and every thread started after it.
void install_fatal_signal_handlers(const std::filesystem::path& data_folder);

// The event counterpart of a fatal signal: the code the crash log gives the
// same failure, or 0 for a signal that is not one of the five.
std::uint32_t signal_exception_code(int signal);

// The records of the last `window_secs` seconds up to `now_secs`, newest
// first, at most 30, one after the other: what the crash log's query gives.
std::string query_native_crashes(const std::filesystem::path& data_folder, std::uint64_t now_secs,
                                 std::uint64_t window_secs);

// Removes every record from `up_to_secs` back: they can never count again.
void remove_native_crashes(const std::filesystem::path& data_folder, std::uint64_t up_to_secs);

}  // namespace palvorin::guards
