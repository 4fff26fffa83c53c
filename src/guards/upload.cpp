/*
 * Turns the newest native crash in the system's event log into a report file and sends the waiting
 * report files to the service. report_crashes drives both halves: one blocking job reads the
 * marker, scans the log's XML text, writes the report and moves the marker on; then the files are
 * read and sent one after another. The marker file carries the state between runs: an event counts
 * only when its time is later than the marker's seconds. Reading files and the log goes through
 * run_blocking, so the coroutine's own thread doesn't wait on them.
 */
#include "guards/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "base/brand.hpp"
#include "guards/native.hpp"
#include "service/http.hpp"
#include "store/clock.hpp"
#include "store/install.hpp"
#include "store/read_file.hpp"

namespace palvorin::guards {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  // Text of white space alone has no first character to keep, and substr(npos) would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Written in place, not through a temporary: a torn marker counts as missing.
void write_marker(const fs::path& data_folder, std::uint64_t secs) {
  const std::string text = std::to_string(secs);
  const int fd = ::open((data_folder / kNativeCrashMarker).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On failure the old marker, if there is one, stays in force and the next run scans from there.
  if (fd < 0) return;
  [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// std::from_chars accepts a minus but no plus, so one plus is dropped first. The number must fill
// the whole field: "05" gives 5, "5:" gives nothing.
std::optional<std::int64_t> signed_field(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The texts of the event's Data elements, in order.
std::vector<std::string_view> data_items(std::string_view event) {
  std::vector<std::string_view> items;
  for (auto at = event.find("<Data"); at != std::string_view::npos;) {
    // Position at + 5 is just past "<Data", so the search can't find the same element again.
    const auto next = event.find("<Data", at + 5);
    const auto gt = event.find('>', at + 5);
    if (gt == std::string_view::npos || (next != std::string_view::npos && next < gt)) {
      // The tag has no ">" of its own. An empty item still takes its place, because
      // scan_crash_events picks items by position and a gap would shift the later ones.
      items.emplace_back();
    } else {
      auto end = event.find("</Data>", gt + 1);
      // Without a closing tag the text runs up to the next Data element, or to the end of the
      // event.
      if (end == std::string_view::npos) end = next == std::string_view::npos ? event.size() : next;
      items.push_back(event.substr(gt + 1, end - gt - 1));
    }
    at = next;
  }
  return items;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first three parts of a version, only "." and ASCII letters and digits,
// at most 32 characters; the program's version when nothing is left.
std::string event_version(std::string_view item) {
  // For example, "10.0.1-beta.2" is joined to "10.0.1-beta" and then filtered to "10.0.1beta";
  // "1.2" ends at its second part and stays as it is.
  std::string joined;
  for (int part = 0; part < 3; ++part) {
    const auto dot = item.find('.');
    if (part > 0) joined += '.';
    joined += item.substr(0, dot);
    if (dot == std::string_view::npos) break;
    item.remove_prefix(dot + 1);
  }
  std::string out;
  for (char c : joined)
    if ((c == '.' || alnum_ascii(c)) && out.size() < 32) out.push_back(c);
  return out.empty() ? std::string(base::kAppVersion) : out;
}

// Compares the whole name without regard to ASCII case; a name with a folder in front doesn't
// match.
bool own_executable(std::string_view name) {
  const std::string lowered = lower_ascii(name);
  return lowered == "palvorin-ruzazuv.exe" || lowered == "wendrago.exe";
}

// Sends one report; true when the service received it: a reply arrived and
// it is not a server error, after which the report would be lost.
service::Task<bool> send_report(const service::ApiClient& client, const records::Install& install,
                                const Report& report) {
  service::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url() + "/v1/crash";
  request.headers = {{"Authorization", "Bearer " + install.installId + "." + install.token},
                     {"Content-Type", "application/json"}};
  request.body = write_report_json(report);
  request.timeout = 20s;
  const service::HttpResult reply = co_await client.send(std::move(request));
  // A refusal such as 401 also counts as received, so the caller removes the file; a 503 or no
  // reply at all keeps it.
  co_return reply.has_value() && reply->status < 500;
}

}  // namespace

// When this gives nothing, take_native_crash looks back kScanWindowSecs instead, so a damaged
// marker falls back to the range of a first look.
std::optional<std::uint64_t> read_marker(const fs::path& data_folder) {
  // A number of 64 bits with some white space fits easily; more is no marker.
  const auto text = store::read_file_prefix(data_folder / kNativeCrashMarker, 4096);
  if (text && text->size() == 4096) return std::nullopt;
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 18446744073709551616 passes the digit check but is one too large for 64 bits; from_chars
  // reports that and the marker counts as missing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_system_time(std::string_view text) {
  // The length check makes the fixed positions below valid. Whatever follows the 19th character,
  // such as fractions of a second or a "Z", is ignored.
  if (text.size() < 19 || text[4] != '-' || text[10] != 'T') return std::nullopt;
  const auto year = signed_field(text.substr(0, 4));
  const auto month = signed_field(text.substr(5, 2));
  const auto day = signed_field(text.substr(8, 2));
  const auto hour = signed_field(text.substr(11, 2));
  const auto minute = signed_field(text.substr(14, 2));
  const auto second = signed_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // For "1970-01-02T00:01:05" this is 1 * 86400 + 0 * 3600 + 1 * 60 + 5 = 86465.
  const std::int64_t secs =
      store::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // Must come before the cast: a negative value would become a huge unsigned time, later than any
  // real marker.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  // from_chars in base 16 doesn't accept a "0x" prefix, so it is removed first. "0xc0000005" and
  // "c0000005" both give 3221225477.
  text = trim(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  while (text.starts_with("0X")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Cuts the output into pieces that start at "<Event " and reads each by the position of its Data
// items: 0 is the executable, 1 its version, 3 the module, 6 the exception code and 7 the offset.
// Pieces that lack a usable time, name or code are skipped; the others compete by time.
std::optional<std::pair<std::uint64_t, Report>> scan_crash_events(std::string_view output,
                                                                  std::uint64_t since,
                                                                  std::string_view os_label) {
  // The space at the end keeps "<Events>", "<EventID>" and "<EventData>" from matching.
  constexpr std::string_view kEvent = "<Event ";
  std::optional<std::pair<std::uint64_t, Report>> newest;
  for (auto at = output.find(kEvent); at != std::string_view::npos;) {
    const auto next = output.find(kEvent, at + kEvent.size());
    const std::string_view event = output.substr(
        at + kEvent.size(),
        next == std::string_view::npos ? std::string_view::npos : next - at - kEvent.size());
    // Moved on before the checks, since each "continue" below would otherwise look at the same
    // event forever.
    at = next;

    const auto stamp = event.find("SystemTime=");
    if (stamp == std::string_view::npos) continue;
    std::string_view time_text = event.substr(stamp + 11);
    while (time_text.starts_with('\'') || time_text.starts_with('"')) time_text.remove_prefix(1);
    const auto time = parse_system_time(time_text);
    if (!time) continue;

    const auto items = data_items(event);
    // The size check comes first because items 0 to 6 are read without another one. An event in
    // the very second of `since` counts as taken, so the crash that set the marker isn't reported
    // twice.
    if (items.size() < 7 || !own_executable(items[0]) || *time <= since) continue;
    const auto code = parse_hex_u64(items[6]);
    if (!code) continue;
    // The offset is optional: an event with seven items still gives a report.
    const auto offset = items.size() >= 8 ? parse_hex_u64(items[7]) : std::nullopt;

    Frame frame{clean_symbol(base_name(items[3])),
                offset ? clean_symbol(hex_text(*offset)) : std::nullopt, std::nullopt,
                std::nullopt};
    std::vector<Frame> frames;
    if (!frame.empty()) frames.push_back(std::move(frame));
    Report report = make_report(exception_name(*code), std::nullopt, *time, std::move(frames),
                                event_version(items[1]));
    report.osVersion = os_label;
    // The order of the output doesn't matter, except that of two events in the same second the
    // later one in the text wins.
    if (!newest || *time >= newest->first) newest.emplace(*time, std::move(report));
  }
  return newest;
}

namespace {

// Turns the newest native crash since the marker into crash.json and moves
// the marker on; records that can never count again are removed. Blocks on
// files.
void take_native_crash(const fs::path& data_folder) {
  // A crash report still waiting from an earlier run does not stop the look:
  // it waits in the queue beside the new one until both are delivered.
  const std::uint64_t now = now_secs();
  std::uint64_t taken_up_to = now;
  const auto marker = read_marker(data_folder);
  // Without a marker the look starts a week back. The comparison keeps the unsigned subtraction
  // from wrapping when the clock stands within a week of 1970.
  const std::uint64_t since =
      marker ? *marker : (now >= kScanWindowSecs ? now - kScanWindowSecs : 0);
  // The seconds to query: 1000 for a marker 1000 s old, 604800 for one ten days old, and 1 rather
  // than 0 when the marker is not in the past, as after the clock was set back.
  const std::uint64_t window = now > since ? std::min(now - since, kScanWindowSecs) : 1;
  const auto found =
      scan_crash_events(query_native_crashes(data_folder, now, window), since, kOsLabel);
  if (found) {
    // The marker goes first: if the program ends between the two writes, this crash is lost rather
    // than reported again at the next start.
    write_marker(data_folder, found->first);
    (void)write_crash_report(data_folder, found->second);
    taken_up_to = found->first;
  } else {
    // The first look without a crash fixes its starting point. It is `since` and not `now`, so an
    // event logged late with an earlier time is still found next time.
    if (!marker) write_marker(data_folder, since);
    taken_up_to = since;
  }
  remove_native_crashes(data_folder, taken_up_to);
}

}  // namespace

service::Task<void> report_crashes(const service::ApiClient& client,
                                   const store::SecretEntry& install, fs::path data_folder) {
  const auto& pool = client.blocking();
  // The jobs capture by reference. data_folder is a by-value parameter and so lives in the
  // coroutine frame, and each job is awaited before the frame goes on.
  co_await service::run_blocking(pool, [&](service::CancelFlag&) {
    take_native_crash(data_folder);
    return true;
  });
  // The waiting reports first, oldest first, then the newest of each kind.
  std::vector<fs::path> files = co_await service::run_blocking(
      pool, [&](service::CancelFlag&) { return waiting_reports(data_folder); });
  // Both names are added unchecked; a file without a readable report is skipped in the loop.
  files.push_back(data_folder / kCrashFile);
  files.push_back(data_folder / kHangFile);
  for (const fs::path& file : files) {
    const auto pending = co_await service::run_blocking(pool, [&](service::CancelFlag&) {
      return read_report_json(file.parent_path(), file.filename().string());
    });
    if (!pending) continue;
    const auto record = co_await service::run_blocking(
        pool, [&](service::CancelFlag&) { return store::stored_install(install); });
    // Without an installation record there are no credentials for any report, so the task ends and
    // the files stay for a later start.
    if (!record) co_return;
    // The credentials belong to the server that the record names and go to no other; the report
    // stays on disk.
    if (record->server != client.base_url()) continue;
    // A report that wasn't received keeps its file, and the loop still tries the next one.
    if (co_await send_report(client, *record, pending->second)) ::unlink(pending->first.c_str());
  }
}

}  // namespace palvorin::guards
