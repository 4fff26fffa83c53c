/*
 * Checks how the XML text of a crash log becomes one crash report, along with the parsers for its
 * times and hexadecimal numbers. The helpers event and items build the log text; scan_crash_events
 * picks the newest crash of one of the program's own executables after a marker in Unix seconds.
 * It returns the crash time with a Report, which the tests hold against one from make_report or
 * check by its members.
 */
#include <gtest/gtest.h>

#include "guards/print.hpp"
#include "guards/upload.hpp"

namespace palvorin::guards {
namespace {

using std::nullopt;

// One event as the crash log gives it: time and data items.
std::string event(const std::string& time, const std::vector<std::string>& items) {
  std::string e =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Application Error'/><EventID>1000</EventID><TimeCreated SystemTime='" +
      time + "'/></System><EventData>";
  for (const auto& item : items) e += "<Data>" + item + "</Data>";
  return e + "</EventData></Event>";
}

std::vector<std::string> items(const std::string& exe, const std::string& version,
                               const std::string& code,
                               const std::string& offset = "0x00000000000a1b2c") {
  // The position gives an item its meaning: 0 is the executable, 1 its version, 3 the module's
  // path, 6 the exception code and 7 the offset. Reordering them would make the scan read wrong
  // values.
  return {exe, version, "65f0a1b2", "C:\\Program Files\\X\\ntdll.dll", "10.0.1", "0", code, offset};
}

constexpr std::uint64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z

TEST(ScanCrashEvents, TakesTheNewestOwnCrashAfterTheMarker) {
  const std::string log =
      event("2024-01-01T00:00:10.5Z", items("palvorin-ruzazuv.exe", "1.3.9.0", "c0000005")) +
      event("2024-01-01T00:00:30Z", items("PALVORIN-RUZAZUV.EXE", "1.3.10.0", "c0000005")) +
      event("2024-01-01T00:00:20Z", items("wendrago.exe", "1.2.0", "c0000409"));
  const auto found = scan_crash_events(log, k2024, "unknown");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, k2024 + 30);
  EXPECT_EQ(found->second,
            make_report("EXCEPTION_ACCESS_VIOLATION", nullopt, k2024 + 30,
                        {Frame{"ntdll.dll", "0xa1b2c", nullopt, nullopt}}, "1.3.10"));
  // Nothing later than the marker: nothing taken.
  EXPECT_FALSE(scan_crash_events(log, k2024 + 30, "unknown"));
  // Equal times: the one later in the output.
  const auto tie =
      scan_crash_events(event("2024-01-01T00:00:10Z", items("wendrago.exe", "1", "1")) +
                            event("2024-01-01T00:00:10Z", items("wendrago.exe", "2", "2")),
                        0, "unknown");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->second.appVersion, "2");
}

TEST(ScanCrashEvents, SkipsWhatIsNotAnOwnCrash) {
  // Six items end before index 6, where the code belongs, and "zz05" is not a hexadecimal number.
  const std::vector<std::string> skipped[] = {
      items("other.exe", "1.3.10", "c0000005"),
      {"palvorin-ruzazuv.exe", "1.3.10", "x", "m.dll", "v", "t"},  // 6 items
      items("palvorin-ruzazuv.exe", "1.3.10", "zz05"),
  };
  for (const auto& it : skipped)
    EXPECT_FALSE(scan_crash_events(event("2024-01-01T00:00:10Z", it), 0, "u"));
  EXPECT_FALSE(scan_crash_events("<Event><Data>palvorin-ruzazuv.exe</Data></Event>", 0, "u"));
  EXPECT_FALSE(scan_crash_events("no events at all", 0, "u"));
}

TEST(ScanCrashEvents, ReportMembersFromTheItems) {
  struct Case {
    std::vector<std::string> items;
    std::string version;
    std::string type;
    std::vector<Frame> frames;
  };
  // A code without a known name is written as lower-case hex, an unreadable offset is left out of
  // the frame, and an empty module path gives no frame. A version keeps its first three
  // dot-separated parts without hyphens, so 1.2-beta.3.4 becomes 1.2beta.3. It is cut to 32
  // characters, and 1.3.10 is used when nothing remains.
  const Case cases[] = {
      {items("wendrago.exe", "", "0xC0000017", "zz"),
       "1.3.10",
       "EXCEPTION_0xc0000017",
       {Frame{"ntdll.dll", nullopt, nullopt, nullopt}}},
      {{"wendrago.exe", "1.2-beta.3.4", "0", "", "0", "0", "80000003"},
       "1.2beta.3",
       "EXCEPTION_BREAKPOINT",
       {}},
      {{"wendrago.exe", "<-+>", "0", "/opt/p/lib.so", "0", "0", "c000001d", "0x0X10"},
       "1.3.10",
       "EXCEPTION_ILLEGAL_INSTRUCTION",
       {Frame{"lib.so", "0x10", nullopt, nullopt}}},
      {items("wendrago.exe", std::string(40, '9'), "c0000094"),
       std::string(32, '9'),
       "EXCEPTION_INT_DIVIDE_BY_ZERO",
       {Frame{"ntdll.dll", "0xa1b2c", nullopt, nullopt}}},
  };
  for (const auto& c : cases) {
    const auto found = scan_crash_events(event("2024-01-01T00:00:01Z", c.items), 0, "label");
    ASSERT_TRUE(found) << c.items[1];
    EXPECT_EQ(found->second, [&] {
      Report r = make_report(c.type, nullopt, k2024 + 1, c.frames, c.version);
      r.osVersion = "label";
      return r;
    }()) << c.items[1];
  }
}

TEST(ScanCrashEvents, DataItemsWithoutClosingTags) {
  // "<Data" without ">" before the next one is an empty item; the last item
  // without "</Data>" runs to the end of the event.
  const std::string e =
      "<Event SystemTime=\"2024-01-01T00:00:02Z\"><Data>wendrago.exe</Data><Data>1.0.0</Data>"
      "<Data<Data>m.dll</Data><Data>v</Data><Data>t</Data><Data>c0000005</Data><Data>0x10";
  // The unclosed tag fills index 2 with an empty item, which keeps m.dll at 3 and the code at 6.
  // Dropping it would shift every later item.
  const auto found = scan_crash_events(e, 0, "u");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.appVersion, "1.0.0");
  EXPECT_EQ(found->second.frames, (std::vector<Frame>{Frame{"m.dll", "0x10", nullopt, nullopt}}));
}

TEST(ParseSystemTime, FieldsByPosition) {
  // Fraction and zone are ignored: 12:34:56+02:00 counts as 12:34:56 UTC. The text must reach the
  // second digit of the seconds, 19 characters in all.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"2024-01-01T00:00:00.0000000Z", k2024},  {"1970-01-01T00:00:00", 0},
      {"2000-02-29T12:34:56+02:00", 951827696}, {"2024-01/01T00-00+00", k2024},
      {"2024/01-01T00:00:00", nullopt},  // characters 8, 14 and 17 are not looked at
      {"2024-01-01 00:00:00", nullopt},         {"2024-01-01T00:00:0", nullopt},
      {"2024-0a-01T00:00:00", nullopt},         {"1969-12-31T23:59:59", nullopt},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_system_time(text), secs) << text;
  // A year written with a sign reads as that number: year 24 lies before 1970.
  EXPECT_EQ(parse_system_time("+024-01-01T00:00:00"), nullopt);
}

TEST(ParseHexU64, PrefixesSignAndRange) {
  // Leading zeros do not count towards the range, so 36 digits can still fit, while a 1 followed
  // by 16 zeros overflows.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"c0000005", 0xC0000005},
      {" 0x0x0XfF ", 0xFF},
      {"0X0x1", nullopt},  // "0x" prefixes go before "0X" ones
      {"+a", 0xA},
      {"00000000000000000000ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", nullopt},
      {"", nullopt},
      {"0x", nullopt},
      {"-1", nullopt},
      {"12g", nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_hex_u64(text), value) << text;
}

}  // namespace
}  // namespace palvorin::guards
