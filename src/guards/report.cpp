/*
 * Builds reports, stores them as JSON and reads them back, and cleans the texts that go into them.
 * A new report is first written whole to a temporary file, then the report still lying under the
 * final name moves to a numbered waiting queue, and only then does the new one take that name. The
 * queue's order lives in its file names alone, so the functions that write and parse the number
 * must agree. Failures of the system calls come back as text made from errno.
 */
#include "guards/report.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/text.hpp"
#include "records/io_error.hpp"
#include "store/read_file.hpp"

namespace palvorin::guards {

namespace fs = std::filesystem;

Report make_report(std::string type, std::optional<std::string> kind, std::uint64_t time,
                   std::vector<Frame> frames, std::string app_version) {
  // The values are matched by position, so their order must follow the fields of Report.
  return Report{"windows",       "app",      std::move(app_version),
                kOsLabel,        "computer", std::move(type),
                std::move(kind), time,       std::move(frames)};
}

std::string write_report_json(const Report& report) {
  return records::to_json(report);
}

namespace {

// Reads errno, so it must be called before another call can change it.
std::unexpected<std::string> os_failure() {
  return std::unexpected(records::os_error_text(errno));
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure();
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest, and repeats a call
    // that a signal interrupted.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is made before the close, which could overwrite errno.
      auto failure = os_failure();
      ::close(fd);
      return failure;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return os_failure();
  return {};
}

// The sequence number of a waiting report's name, or none for other files.
std::optional<std::uint64_t> waiting_number(const std::string& name) {
  constexpr std::size_t kDigits = 20;
  if (name.size() <= kDigits || name[kDigits] != '-' || !name.ends_with(".json"))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + kDigits, n);
  if (ec != std::errc() || end != name.data() + kDigits) return std::nullopt;
  return n;
}

// 7 and "hang.json" give 00000000000000000007-hang.json. A 64-bit number has at most 20 digits, so
// the padding count cannot go below zero.
std::string waiting_name(std::uint64_t n, std::string_view name) {
  std::string digits = std::to_string(n);
  digits.insert(0, 20 - digits.size(), '0');
  return digits + "-" + std::string(name);
}

// Moves an undelivered `folder/name` to the end of the waiting queue and
// drops the oldest waiting reports beyond the limit. A report that cannot
// be moved stays where it is and is replaced.
void keep_waiting(const fs::path& folder, const char* name) {
  const fs::path current = folder / name;
  if (::access(current.c_str(), F_OK) != 0) return;
  const fs::path queue = folder / kWaitingReportsFolder;
  ::mkdir(queue.c_str(), 0700);
  auto waiting = waiting_reports(folder);
  std::uint64_t next = 0;
  // One past the newest: after 11 comes 12, and an empty queue starts at 0.
  if (!waiting.empty()) next = waiting_number(waiting.back().filename().string()).value_or(0) + 1;
  // A report written meanwhile by another thread never takes this one's place.
  for (int tries = 0; tries < 16; ++tries, ++next) {
    const fs::path target = queue / waiting_name(next, name);
    // RENAME_NOREPLACE makes the check and the move one step; if the number is taken, EEXIST leads
    // to the next one.
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      waiting.push_back(target);
      break;
    }
    if (errno != EEXIST) return;
  }
  // The list runs from oldest to newest, so deletion starts at the front: two reports over the
  // limit remove entries 0 and 1.
  for (std::size_t i = 0; waiting.size() - i > kMaxWaitingReports; ++i)
    ::unlink(waiting[i].c_str());
}

}  // namespace

// Sorted by number, then by path, oldest first; keep_waiting relies on this order for both the
// next number and the deletions. A missing folder gives an empty list.
std::vector<fs::path> waiting_reports(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / kWaitingReportsFolder, ec))
    if (const auto n = waiting_number(entry.path().filename().string()))
      found.emplace_back(*n, entry.path());
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [n, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::expected<void, std::string> write_report_file(const fs::path& folder, const char* temp,
                                                   const char* name, const Report& report) {
  const fs::path temp_path = folder / temp;
  // If this fails, the report under the final name has not been touched.
  if (auto written = write_whole(temp_path, write_report_json(report)); !written) return written;
  // Must come before the rename, which would replace the undelivered report.
  keep_waiting(folder, name);
  if (::rename(temp_path.c_str(), (folder / name).c_str()) != 0) return os_failure();
  return {};
}

std::expected<void, std::string> write_crash_report(const fs::path& folder, const Report& report) {
  return write_report_file(folder, kCrashTemp, kCrashFile, report);
}

std::optional<std::pair<fs::path, Report>> read_report_json(const fs::path& folder,
                                                            std::string_view name) {
  const fs::path path = folder / name;
  // The extra byte tells a file over the limit from one exactly at it.
  const auto text = store::read_file_prefix(path, kMaxReportBytes + 1);
  if (!text) return std::nullopt;
  // One object: the record reader would also take the array form.
  const auto first = text->find_first_not_of(" \t\r\n");
  std::optional<Report> report;
  if (text->size() <= kMaxReportBytes && first != std::string::npos && (*text)[first] == '{') {
    if (auto read = records::from_json_text<Report>(*text)) report = std::move(*read);
  }
  // A file that was read but is too large or malformed is deleted, so it cannot fail again at the
  // next read; one that could not be read stays.
  if (!report) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return std::pair{path, std::move(*report)};
}

std::optional<std::string> clean_symbol(std::string_view text) {
  text = base::trim_white_space(text);
  constexpr std::string_view kKept = "_$.:<>[]()/,+#@&*'-";
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < 200;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One character, however many bytes it takes; a stray byte counts alone.
      const std::size_t len = base::utf8_sequence_length(text, i);
      i += len == 0 ? 1 : len;
      out.push_back('?');
      continue;
    }
    ++i;
    if (c == ' ') {
      out.push_back('_');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('?');
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Cuts at either kind of slash; a path that ends in one gives an empty name.
std::string_view base_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string exception_name(std::uint64_t code) {
  switch (code) {
    case 0xC0000005:
      return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC00000FD:
      return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000409:
      return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000602:
      return "STATUS_FAIL_FAST_EXCEPTION";
    case 0xC0000374:
      return "STATUS_HEAP_CORRUPTION";
    case 0xC000001D:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000094:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000006:
      return "EXCEPTION_IN_PAGE_ERROR";
    case 0x80000003:
      return "EXCEPTION_BREAKPOINT";
    case 0x40000015:
      return "STATUS_FATAL_APP_EXIT";
    case 0xE06D7363:
      return "CPP_EXCEPTION";
    default:
      break;
  }
  // An unlisted code is shown in hex with at least eight digits: 0x1234 becomes
  // EXCEPTION_0x00001234.
  std::string digits = hex_text(code).substr(2);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "EXCEPTION_0x" + digits;
}

std::uint64_t now_secs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned time.
  return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}

std::string hex_text(std::uint64_t value) {
  // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room; it adds no
  // terminator, hence the explicit end.
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
  return "0x" + std::string(buf, end);
}

}  // namespace palvorin::guards
