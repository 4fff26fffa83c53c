// The start-up task that sends waiting reports: it first turns the newest
// native crash since the last look into crash.json, then sends crash.json
// and hang.json to the service and removes each file the service received
// (a reply that is not a server error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "guards/report.hpp"
#include "service/api.hpp"
#include "store/secret_store.hpp"

namespace palvorin::guards {

// Seconds since 1970 up to which native crashes count as taken.
inline constexpr char kNativeCrashMarker[] = "native-crash-seen";
// How far back the first look reaches.
inline constexpr std::uint64_t kScanWindowSecs = 604800;

// Runs once per start of the windowed program. `install` is the entry of the
// installation record whose credentials go with the reports; `client` must
// outlive the task. Never fails.
service::Task<void> report_crashes(const service::ApiClient& client,
                                   const store::SecretEntry& install,
                                   std::filesystem::path data_folder);

// The newest crash event of this program in the crash log's `output` that is
// later than `since`, with its report; nothing when there is none.
std::optional<std::pair<std::uint64_t, Report>> scan_crash_events(std::string_view output,
                                                                  std::uint64_t since,
                                                                  std::string_view os_label);

// "YYYY-MM-DDTHH:MM:SS..." (UTC) in seconds since 1970; nothing when a field
// is not a number or the time lies before 1970.
std::optional<std::uint64_t> parse_system_time(std::string_view text);

// A hexadecimal number, "0x" prefixes allowed; nothing when it is not one or
// does not fit 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// The marker's value; nothing when the file is missing or holds anything but
// a decimal number of 64 bits (white space around it allowed).
std::optional<std::uint64_t> read_marker(const std::filesystem::path& data_folder);

}  // namespace palvorin::guards
