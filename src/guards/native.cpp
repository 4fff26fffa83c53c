/*
 * Turns a fatal signal into a small XML record on disk, and later reads or deletes those records.
 * Installation fixes the folder path and the alternate stacks before the handlers, which rely on
 * both. On a signal, the handler finds the code address, looks up its module in /proc/self/maps,
 * builds the record and its path in stack buffers, and writes it under a temporary name that it
 * renames once the record is whole. The query and the removal know a record by the time in its
 * file name, so the writing and the parsing of names must change together.
 */
#include "guards/native.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/brand.hpp"
#include "guards/report.hpp"
#include "guards/signal_stacks.hpp"
#include "store/read_file.hpp"

namespace palvorin::guards {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxRecords = 30;
// Twenty decimal digits hold the largest 64-bit value, so names of one fixed width fit every time;
// the handler pads to this width and record_time parses it.
constexpr std::size_t kTimeDigits = 20;
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// The record folder's path for the handler, which may not allocate. Written
// once by the installation, before the handlers exist.
char record_folder[kMaxPath];

// Text built in a fixed buffer; what does not fit is cut off.
struct Line {
  char* data;
  std::size_t cap;
  std::size_t len = 0;

  // One byte of the buffer is kept for the terminator, so the text stays a C string after each
  // call; the capacity must be at least 1.
  void put(const char* s) {
    while (*s && len + 1 < cap) data[len++] = *s++;
    data[len] = '\0';
  }
  void put_char(char c) {
    if (len + 1 < cap) data[len++] = c;
    data[len] = '\0';
  }
  // `v` in base 10 or 16, at least `width` digits.
  void put_number(std::uint64_t v, unsigned base, int width) {
    // Digits are produced lowest first and put out in reverse: 7 in base 10 with width 2 is stored
    // as 7, 0 and written as 07. The largest value takes 20 decimal digits; a width above 24 would
    // overrun this buffer.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) put_char(digits[--n]);
  }
};

// Leaves `p` on the first character that is not a lower-case hex digit; without a digit the result
// is 0 and `p` does not move.
std::uint64_t hex_at(const char*& p) {
  std::uint64_t v = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
    else
      return v;
  }
}

// Stops at the terminator, so chained calls on a short line stay at its end instead of running
// past it.
const char* skip_field(const char* p) {
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
  return p;
}

// The file mapped at `address` and the address's offset from that file's
// first mapping, read from /proc/self/maps with plain system calls.
bool find_module(std::uintptr_t address, char* module, std::size_t module_cap,
                 std::uint64_t* offset) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[2048];
  // A line can straddle two reads, so it is gathered here across chunks; an overlong one is cut,
  // and its newline still ends it.
  char line[kMaxPath + 128];
  std::size_t used = 0;
  char base_path[kMaxPath] = "";
  std::uint64_t base = 0;
  bool found = false;
  for (ssize_t n; !found && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      const char* p = line;
      const std::uint64_t start = hex_at(p);
      if (*p == '-') ++p;
      const std::uint64_t end = hex_at(p);
      p = skip_field(skip_field(p));  // the rest of the range, permissions
      const std::uint64_t file_offset = hex_at(p);
      p = skip_field(skip_field(skip_field(p)));  // the rest of the offset, device, inode
      // Anonymous memory and entries such as [stack] have no file path; an address there ends up
      // as not found.
      if (*p != '/') continue;
      // A mapping at file offset 0 begins a module; its later segments are measured from this
      // address.
      if (file_offset == 0) {
        base = start;
        std::size_t k = 0;
        for (; p[k] && k + 1 < sizeof base_path; ++k) base_path[k] = p[k];
        base_path[k] = '\0';
      }
      if (address < start || address >= end) continue;
      const bool same_file = std::strcmp(p, base_path) == 0;
      // With a first mapping at 0x7000 and code mapped at 0x9000, address 0x9234 gives offset
      // 0x2234. If the remembered path differs, the start is worked out from this mapping's own
      // file offset.
      const std::uint64_t from = same_file ? base : start - file_offset;
      *offset = address >= from ? address - from : 0;
      // Markup characters in the path become question marks, since the path goes unescaped into
      // the record's XML.
      std::size_t k = 0;
      for (; p[k] && k + 1 < module_cap; ++k)
        module[k] = (p[k] == '<' || p[k] == '>' || p[k] == '&') ? '?' : p[k];
      module[k] = '\0';
      found = true;
    }
  }
  ::close(fd);
  return found;
}

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" for seconds since 1970.
void put_system_time(Line& out, std::uint64_t secs, long nanos) {
  const std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t day_secs = secs % 86400;
  // The C library's calendar functions are not async-signal-safe, hence plain arithmetic. Days are
  // counted from 1 March of year 0, which puts the leap day at the end of a year, and split into
  // eras of 400 years, or 146097 days. Day 0 of 1970 gives z 719468, era 4 and doe 135080.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365: 135080 gives year 369 of the era,
  // and doy 306 counted from 1 March.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 days span five of them: doy 306 gives mp 10 and day 1,
  // so January, which belongs to the next calendar year: 1970-01-01.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.put_number(static_cast<std::uint64_t>(year), 10, 4);
  out.put_char('-');
  out.put_number(static_cast<std::uint64_t>(month), 10, 2);
  out.put_char('-');
  out.put_number(static_cast<std::uint64_t>(day), 10, 2);
  out.put_char('T');
  out.put_number(day_secs / 3600, 10, 2);
  out.put_char(':');
  out.put_number(day_secs / 60 % 60, 10, 2);
  out.put_char(':');
  out.put_number(day_secs % 60, 10, 2);
  out.put_char('.');
  out.put_number(static_cast<std::uint64_t>(nanos), 10, 9);
  out.put_char('Z');
}

std::uintptr_t faulting_instruction(const siginfo_t* info, const void* context) {
#if defined(__x86_64__)
  // For a bad memory access, si_addr is the data address touched, not the code that touched it, so
  // the saved instruction pointer is preferred.
  if (context)
    return static_cast<std::uintptr_t>(
        static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
#endif
  return reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
}

void data_item(Line& out, const char* text) {
  out.put("<Data>");
  out.put(text);
  out.put("</Data>");
}

// Only async-signal-safe calls from here on: the process is in an unknown
// state (a lock of the allocator may be held).
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t secs = now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);

  char module[kMaxPath] = "";
  std::uint64_t offset = 0;
  const std::uintptr_t address = faulting_instruction(info, context);
  const bool in_module = find_module(address, module, sizeof module, &offset);

  char record[4 * kMaxPath];
  Line out{record, sizeof record};
  out.put("<Event signal='");
  out.put_number(static_cast<std::uint64_t>(sig), 10, 1);
  out.put(
      "'><System><Provider Name='Application Error'/><EventID>1000</EventID><TimeCreated "
      "SystemTime='");
  put_system_time(out, secs, now.tv_nsec);
  out.put("'/></System><EventData>");
  data_item(out, "palvorin-ruzazuv.exe");
  data_item(out, base::kAppVersion);
  data_item(out, "0");
  data_item(out, in_module ? module : "unknown");
  data_item(out, "0.0.0.0");
  data_item(out, "0");
  out.put("<Data>");
  out.put_number(signal_exception_code(sig), 16, 8);
  out.put("</Data><Data>");
  // Without a module the full address stands here beside "unknown", padded to 16 digits like an
  // offset: 0x2234 is written as 0000000000002234.
  out.put_number(in_module ? offset : address, 16, 16);
  out.put("</Data></EventData></Event>\n");

  char temp[kMaxPath + 64];
  Line temp_path{temp, sizeof temp};
  temp_path.put(record_folder);
  temp_path.put("/");
  temp_path.put_number(secs, 10, kTimeDigits);
  temp_path.put("-");
  temp_path.put_number(static_cast<std::uint64_t>(::getpid()), 10, 1);
  // Both paths share folder, time and process id and differ only in the ending. The copy carries
  // no terminator; the next put adds it at the length handed over.
  char final_name[sizeof temp];
  std::memcpy(final_name, temp, temp_path.len);
  Line final_path{final_name, sizeof final_name, temp_path.len};
  final_path.put(".xml");
  temp_path.put(".tmp");

  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // One write, without a retry: after a short or failed one the file keeps its .tmp name, which
    // the query ignores and remove_native_crashes deletes.
    const ssize_t written = ::write(fd, record, out.len);
    ::close(fd);
    if (written == static_cast<ssize_t>(out.len)) ::rename(temp, final_name);
  }

  // The default action ends the process once this handler returns.
  struct sigaction dfl {};
  // The signal is blocked while its own handler runs, so the one raised below waits until the
  // return and then meets the default action.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// The time in a record's file name, or nothing for other files.
std::optional<std::uint64_t> record_time(const std::string& name) {
  if (name.size() <= kTimeDigits || !name.ends_with(".xml") || name[kTimeDigits] != '-')
    return std::nullopt;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + kTimeDigits, secs);
  // All 20 characters must be digits, and a number beyond 64 bits is refused as well.
  if (ec != std::errc() || end != name.data() + kTimeDigits) return std::nullopt;
  return secs;
}

}  // namespace

std::uint32_t signal_exception_code(int signal) {
  // exception_name has a name for each nonzero code given here, so a new code needs an entry there
  // too.
  switch (signal) {
    case SIGSEGV:
      return 0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
    case SIGBUS:
      return 0xC0000006;  // EXCEPTION_IN_PAGE_ERROR
    case SIGILL:
      return 0xC000001D;  // EXCEPTION_ILLEGAL_INSTRUCTION
    case SIGFPE:
      return 0xC0000094;  // EXCEPTION_INT_DIVIDE_BY_ZERO
    case SIGABRT:
      return 0x40000015;  // STATUS_FATAL_APP_EXIT
    default:
      return 0;
  }
}

void install_fatal_signal_handlers(const fs::path& data_folder) {
  const fs::path folder = data_folder / kNativeCrashFolder;
  const std::string& text = folder.native();
  if (text.size() >= sizeof record_folder) return;  // no record could be named: no handlers
  ::mkdir(folder.c_str(), 0700);
  std::memcpy(record_folder, text.c_str(), text.size() + 1);

  // A stack overflow leaves no room for the handler on the thread's own
  // stack, on this thread or any other.
  install_signal_stack();
  give_new_threads_signal_stacks();

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // Without SA_ONSTACK the kernel would run the handler on the overflowed stack despite the
  // alternate one.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

std::string query_native_crashes(const fs::path& data_folder, std::uint64_t now_secs,
                                 std::uint64_t window_secs) {
  std::vector<std::pair<std::uint64_t, fs::path>> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_folder / kNativeCrashFolder, ec)) {
    const auto secs = record_time(entry.path().filename().string());
    // The first comparison keeps the unsigned subtraction from wrapping: a record dated after
    // `now_secs` is left out instead of getting a huge age.
    if (secs && *secs <= now_secs && now_secs - *secs <= window_secs)
      records.emplace_back(*secs, entry.path());
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a > b; });
  if (records.size() > kMaxRecords) records.resize(kMaxRecords);
  std::string log;
  for (const auto& [secs, path] : records)
    // The handler writes a few kilobytes at most: a larger file is no record.
    if (auto text = store::read_file_prefix(path, kMaxRecordBytes + 1);
        text && text->size() <= kMaxRecordBytes)
      log += *text;
  return log;
}

void remove_native_crashes(const fs::path& data_folder, std::uint64_t up_to_secs) {
  std::error_code ec;
  // Paths are collected first, because deleting entries during the iteration could disturb it.
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(data_folder / kNativeCrashFolder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto secs = record_time(name);
    // A .tmp file goes whatever its time, since record_time accepts only .xml names.
    if ((secs && *secs <= up_to_secs) || name.ends_with(".tmp")) gone.push_back(entry.path());
  }
  for (const auto& path : gone) ::unlink(path.c_str());
}

}  // namespace palvorin::guards
