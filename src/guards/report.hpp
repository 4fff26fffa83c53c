// The record of one failure (a broken contract, a hang or a native crash) as
// it waits in the data folder until the next start sends it, and the small
// helpers that every kind of report shares.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/brand.hpp"
#include "records/record.hpp"

namespace palvorin::guards {

inline constexpr char kCrashFile[] = "crash.json";
inline constexpr char kCrashTemp[] = "crash.tmp";
inline constexpr char kHangFile[] = "hang.json";
inline constexpr char kHangTemp[] = "hang.tmp";

// Older reports that were not delivered yet wait in this folder of the data
// folder, named by a sequence number so that their names sort oldest first.
// When more than kMaxWaitingReports wait, the oldest are dropped.
inline constexpr char kWaitingReportsFolder[] = "waiting-reports";
inline constexpr std::size_t kMaxWaitingReports = 8;
// No report of this program comes near this size: a larger file is refused
// unread rather than taken into memory and sent.
inline constexpr std::size_t kMaxReportBytes = 256 * 1024;

// The version a report names when it has none of its own.
// The operating-system version reports carry: none is determined.
inline constexpr char kOsLabel[] = "unknown";
// A report holds at most this many frames, innermost first.
inline constexpr std::size_t kMaxFrames = 50;
// Source lines above this are not believed.
inline constexpr std::uint32_t kMaxLine = 10000000;

struct Frame {
  std::optional<std::string> module;
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;

  bool empty() const { return !module && !function && !file && !line; }
  bool operator==(const Frame&) const = default;
};

struct Report {
  std::string platform;
  std::string process;
  std::string appVersion;
  std::string osVersion;
  std::string device;
  std::string type;
  std::optional<std::string> kind;
  std::uint64_t time = 0;
  std::vector<Frame> frames;
  bool operator==(const Report&) const = default;
};

// A report of this program with the fixed members filled in.
Report make_report(std::string type, std::optional<std::string> kind, std::uint64_t time,
                   std::vector<Frame> frames, std::string app_version = base::kAppVersion);

// The compact JSON form, members in declared order, absent members left out.
std::string write_report_json(const Report& report);

// Writes the report to `folder/temp`, then renames it to `folder/name`. An
// older report of that name that is still waiting moves into the waiting
// folder first, so nothing is lost before it is delivered. When the first
// write fails the older report stays as it was.
std::expected<void, std::string> write_report_file(const std::filesystem::path& folder,
                                                   const char* temp, const char* name,
                                                   const Report& report);
// The same for crash.json.
std::expected<void, std::string> write_crash_report(const std::filesystem::path& folder,
                                                    const Report& report);

// The report in `folder/name` with its path; nothing when the file is
// missing. A file that is not a report, or is larger than kMaxReportBytes,
// is removed unread, so that it cannot block later reports.
std::optional<std::pair<std::filesystem::path, Report>> read_report_json(
    const std::filesystem::path& folder, std::string_view name);

// The files of the waiting folder under `folder`, oldest first.
std::vector<std::filesystem::path> waiting_reports(const std::filesystem::path& folder);

// A text made safe for a report: trimmed, at most 200 characters, each kept
// when it is an ASCII letter, digit or one of _$.:<>[]()/,+#@&*'- , a space
// as "_", anything else as "?". Nothing when the result is empty.
std::optional<std::string> clean_symbol(std::string_view text);

// The part after the last "/" or "\".
std::string_view base_name(std::string_view path);

// The name of a native exception code, e.g. EXCEPTION_ACCESS_VIOLATION.
std::string exception_name(std::uint64_t code);

// Whole seconds since 1970 (UTC); 0 before 1970.
std::uint64_t now_secs();

// "0x" and the lower-case hexadecimal of `value`.
std::string hex_text(std::uint64_t value);

}  // namespace palvorin::guards

namespace palvorin::records {

template <>
struct Record<guards::Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("module", &guards::Frame::module).omitted(Omit::WhenNone),
      field("function", &guards::Frame::function).omitted(Omit::WhenNone),
      field("file", &guards::Frame::file).omitted(Omit::WhenNone),
      field("line", &guards::Frame::line).omitted(Omit::WhenNone),
  };
};

template <>
struct Record<guards::Report> {
  static constexpr std::string_view name = "Report";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("platform", &guards::Report::platform),
      field("process", &guards::Report::process),
      field("appVersion", &guards::Report::appVersion),
      field("osVersion", &guards::Report::osVersion),
      field("device", &guards::Report::device),
      field("type", &guards::Report::type),
      field("kind", &guards::Report::kind).omitted(Omit::WhenNone),
      field("time", &guards::Report::time),
      field("frames", &guards::Report::frames),
  };
};

}  // namespace palvorin::records
