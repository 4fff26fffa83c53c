/*
 * Checks the pieces of a crash or hang report and its stored form: symbols are cleaned, paths cut
 * to their last part, exception codes and signals turned into names, and whole reports written as
 * JSON and read back. The JSON tests fix the exact text written, then show which departures from
 * it the reader accepts and which it refuses.
 */
#include <gtest/gtest.h>

#include "guards/native.hpp"
#include "guards/print.hpp"
#include "guards/report.hpp"

namespace palvorin::guards {
namespace {

using std::nullopt;

// Blanks at the ends are trimmed, a space inside becomes an underscore, and characters outside the
// allowed set become question marks. The result holds at most 200 characters: 199 x and the ü, now
// a single question mark, fill it, so yz is cut. A text with nothing left gives no symbol.
TEST(CleanSymbol, KeepsTheAllowedCharactersOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  palvorin::x<T>::f  ", "palvorin::x<T>::f"},
      {"_$.:<>[]()/,+#@&*'-", "_$.:<>[]()/,+#@&*'-"},
      {"a b", "a_b"},
      {"Grüße", "Gr??e"},  // one "?" per character, however many bytes
      {"a\"b;c{d}", "a?b?c?d?"},
      {"\xff\xfe", "??"},  // stray bytes count one each
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "ü" + "yz", std::string(199, 'x') + "?"},
      {"", nullopt},
      {" \t\n ", nullopt},
      // White space of any script is trimmed, not only ASCII's.
      {"\u00a0\u2003f\u3000\u2028", "f"},
      {"\u00a0a b\u00a0", "a_b"},
      {"\u2003", nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_symbol(in), out) << in;
}

// A path that ends in a slash has an empty name, not the folder's.
TEST(BaseName, AfterTheLastSlashOfEitherKind) {
  EXPECT_EQ(base_name("/a/b/c.cpp"), "c.cpp");
  EXPECT_EQ(base_name("C:\\x\\y.dll"), "y.dll");
  EXPECT_EQ(base_name("a\\b/c"), "c");
  EXPECT_EQ(base_name("plain"), "plain");
  EXPECT_EQ(base_name("dir/"), "");
}

// Codes outside the table are written in lowercase hexadecimal, padded to eight digits but not cut
// to them. 0x1C0000005 has the same low 32 bits as the access violation, so it would wrongly take
// that name if the code were narrowed before the look-up.
TEST(ExceptionName, TableAndHexadecimalFallback) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
      {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},
      {0xC0000374, "STATUS_HEAP_CORRUPTION"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
      {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0x40000015, "STATUS_FATAL_APP_EXIT"},
      {0xE06D7363, "CPP_EXCEPTION"},
      {0xC0000017, "EXCEPTION_0xc0000017"},
      {0x1, "EXCEPTION_0x00000001"},
      {0x1C0000005, "EXCEPTION_0x1c0000005"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(exception_name(code), name) << code;
}

TEST(ExceptionName, EveryFatalSignalHasANamedCounterpart) {
  // The prefix EXCEPTION_0x marks the fallback, so a signal mapped to a code that the table lacks
  // fails here.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    EXPECT_FALSE(exception_name(signal_exception_code(sig)).starts_with("EXCEPTION_0x")) << sig;
}

TEST(ReportJson, CompactInDeclaredOrderWithAbsentMembersLeftOut) {
  // A Frame lists module, function, file and line in that order. Those set to nullopt are left out
  // of the text, not written as null, while an empty frame list is still written as [].
  Report r = make_report("panic", nullopt, 1700000000,
                         {Frame{nullopt, nullopt, "run_app.cpp", 42},
                          Frame{"palvorin::app", "run", nullopt, nullopt}});
  EXPECT_EQ(
      write_report_json(r),
      R"({"platform":"windows","process":"app","appVersion":"1.3.10","osVersion":"unknown",)"
      R"("device":"computer","type":"panic","time":1700000000,"frames":[{"file":"run_app.cpp","line":42},)"
      R"({"module":"palvorin::app","function":"run"}]})");
  Report hang = make_report("AppHang", "hang", 5, {});
  EXPECT_EQ(write_report_json(hang),
            R"({"platform":"windows","process":"app","appVersion":"1.3.10","osVersion":"unknown",)"
            R"("device":"computer","type":"AppHang","kind":"hang","time":5,"frames":[]})");
  // Reading must undo writing: members left out of the text come back as nullopt.
  for (const Report& report : {r, hang})
    EXPECT_EQ(records::from_json_text<Report>(write_report_json(report)), report);
}

TEST(ReportJson, ReadingTakesNullsAndUnknownMembersAndRefusesBrokenOnes) {
  // A null member reads the same as a missing one, and {} is a valid frame with nothing set.
  const auto read = records::from_json_text<Report>(
      R"( {"platform":"windows","process":"app","appVersion":"1","osVersion":"u","device":"d","type":"t",)"
      R"("kind":null,"extra":[1],"time":3,"frames":[{"module":null,"line":7},{}]} )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->kind, nullopt);
  EXPECT_EQ(read->frames, (std::vector<Frame>{Frame{nullopt, nullopt, nullopt, 7}, Frame{}}));
  // Refused in turn: no members at all, frames missing, a member given twice, a negative time, and
  // a line number given as text. The last shows that one broken frame refuses the whole report.
  for (
      const char* broken : {
          R"({})",
          R"({"platform":"windows","process":"app","appVersion":"1","osVersion":"u","device":"d","type":"t","time":3})",
          R"({"platform":"w","platform":"w","process":"app","appVersion":"1","osVersion":"u","device":"d","type":"t","time":3,"frames":[]})",
          R"({"platform":"w","process":"app","appVersion":"1","osVersion":"u","device":"d","type":"t","time":-3,"frames":[]})",
          R"({"platform":"w","process":"app","appVersion":"1","osVersion":"u","device":"d","type":"t","time":3,"frames":[{"line":"7"}]})",
      })
    EXPECT_FALSE(records::from_json_text<Report>(broken)) << broken;
}

}  // namespace
}  // namespace palvorin::guards
