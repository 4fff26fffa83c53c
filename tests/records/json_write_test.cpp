/*
 * Pins the exact text that the JSON writer produces and checks that records read back from it. The
 * number, string and free-value tests call the formatting helpers directly, while the form tests
 * pass a Sample through to_json or to_json_pretty, or drive a JsonWriter by hand between
 * begin_object and take. Expected texts are spelled out in full or in telling parts, so a change
 * of spacing, key order or digits fails here. The tests share no data, but one changes the process
 * locale and has to put it back for those that follow.
 */
#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "records/json.hpp"
#include "records/sample_records.hpp"

namespace palvorin::records {
namespace {

using testing::Item;
using testing::Sample;

struct NumberCase {
  // Held as a double for both precisions and narrowed just before format_f32. The 32-bit row for
  // 0.1 therefore shows that the digits are chosen for a float: widened to double, 0.1f would
  // print as 0.10000000149011612.
  double value;
  bool single;  // 32-bit precision
  const char* written;
};

TEST(NumberForm, WritesEveryExampleExactly) {
  // Rows sit on both sides of each switch to exponent form. In 64 bits 1e15 is still plain and
  // 1e16 is not, and 0.00001 is plain while 0.000001 becomes 1e-6. In 32 bits the switches lie
  // between 1e12 and 1e13 and between 0.000001 and 1e-7. Plain whole numbers keep a ".0", and
  // negative zero keeps its sign.
  const NumberCase cases[] = {
      {1, false, "1.0"},
      {1500, false, "1500.0"},
      {12.5, false, "12.5"},
      {0.001, false, "0.001"},
      {-2.5, false, "-2.5"},
      {1e15, false, "1000000000000000.0"},
      {1e16, false, "1e+16"},
      {0.00001, false, "0.00001"},
      {0.000001, false, "1e-6"},
      {2.5e-7, false, "2.5e-7"},
      {1.2345678901234568e20, false, "1.2345678901234568e+20"},
      {0.1, false, "0.1"},
      {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},
      {123.456, false, "123.456"},
      {1e12, true, "1000000000000.0"},
      {1e13, true, "1e+13"},
      {0.000001, true, "0.000001"},
      {1e-7, true, "1e-7"},
      {0.1, true, "0.1"},
      {0.0, true, "0.0"},
      {-0.0, true, "-0.0"},
  };
  for (const auto& c : cases) {
    const std::string got = c.single ? format_f32(static_cast<float>(c.value)) : format_f64(c.value);
    EXPECT_EQ(got, c.written) << "value " << c.value << (c.single ? " (32-bit)" : " (64-bit)");
  }
}

TEST(NumberForm, NonFiniteIsNullInBothPrecisions) {
  // JSON has no literal for NaN or infinity, so null is what keeps the output readable.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(format_f64(v), "null");
    EXPECT_EQ(format_f32(static_cast<float>(v)), "null");
  }
}

TEST(NumberForm, IgnoresTheProcessLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because the returned pointer refers to storage that a later setlocale call may
  // overwrite.
  const std::string saved = old ? old : "C";
  // German number format uses a decimal comma, so a formatter that followed the locale would give
  // 0,5 below. A failed setlocale changes nothing, so the skip has nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE"))
    GTEST_SKIP() << "no German locale installed";
  EXPECT_EQ(format_f64(0.5), "0.5");
  EXPECT_EQ(format_f32(0.5f), "0.5");
  // Reading runs under the German locale too, since a parser that expected a comma would stop at
  // the point in 0.5.
  auto back = from_json_text<Item>(R"({"text":"x","start":0.5})");
  // Restored before the ASSERT, which returns from the test on failure and would otherwise leave
  // later tests in the German locale.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->start, 0.5);
}

TEST(StringForm, EscapesOnlyWhatItMust) {
  std::string out;
  append_json_string(out, "a\tb\nc\"d\\e\x01g\xC3\xBC/\x1f\x7f\b\f\r");
  EXPECT_EQ(out, "\"a\\tb\\nc\\\"d\\\\e\\u0001g\xC3\xBC/\\u001f\x7f\\b\\f\\r\"");
}

TEST(StringForm, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Texts from outside (clipboard, device names) may hold broken UTF-8; a
  // file written with them raw could never be read back.
  std::string out;
  // Each invalid byte gets its own replacement character: FF and the lone C3 give two, the cut-off
  // E2 82 gives two, and ED A0 80, a surrogate that UTF-8 forbids, gives three. The literal is
  // split before "b" because a hex escape would otherwise swallow it as a digit.
  append_json_string(out, "a\xFF\xC3" "b\xE2\x82" "\xED\xA0\x80\xC3\xBC");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xBC\"");

  Sample s;
  s.name = "x\xF8y";
  auto back = from_json_text<Sample>(to_json_pretty(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, "x\xEF\xBF\xBDy");
}

TEST(FreeValue, ObjectMembersInByteOrder) {
  auto v = nlohmann::json::parse(R"({"b":1,"a":2,"Z":[true,null,-3,1.5,"x"]})");
  // Byte order puts upper case first, so "Z" (0x5A) comes before "a" (0x61). Array elements keep
  // their order.
  EXPECT_EQ(json_value(v), R"({"Z":[true,null,-3,1.5,"x"],"a":2,"b":1})");
  EXPECT_EQ(json_value(nlohmann::json()), "null");
  EXPECT_EQ(json_str_list({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(json_str_list({}), "[]");
}

TEST(IndentedForm, LaysOutMembersAndNestedRecords) {
  Sample s;
  s.note = "n";
  s.tags = {"x", "y"};
  s.count = 4294967295u;
  // The largest 64-bit value cannot be held exactly in a double, so a writer that went through
  // floating point would change its last digits.
  s.at = 18446744073709551615ull;
  s.seconds = 2.5;
  s.items = {{"eins", 0.0}, {"zwei", 1.5}};
  // The unset until is written as null, whereas the unset hidden leaves no key at all.
  EXPECT_EQ(to_json_pretty(s),
            "{\n"
            "  \"name\": \"standard\",\n"
            "  \"on\": false,\n"
            "  \"note\": \"n\",\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"count\": 4294967295,\n"
            "  \"at\": 18446744073709551615,\n"
            "  \"until\": null,\n"
            "  \"seconds\": 2.5,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"text\": \"eins\",\n"
            "      \"start\": 0.0\n"
            "    },\n"
            "    {\n"
            "      \"text\": \"zwei\",\n"
            "      \"start\": 1.5\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(IndentedForm, EmptyListsAndRecordsStayOnOneLine) {
  Sample s;
  // Setting hidden puts a key after items, which is why the search below can expect a comma behind
  // the empty items list.
  s.hidden = "shown";
  const std::string text = to_json_pretty(s);
  EXPECT_NE(text.find("\"tags\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"items\": [],\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"hidden\": \"shown\"\n}")) << text;

  JsonWriter w(Form::Indented);
  w.begin_object();
  w.end_object();
  EXPECT_EQ(w.take(), "{}");
}

TEST(CompactForm, HasNoWhitespaceOutsideStrings) {
  Sample s;
  s.name = "a b";
  s.until = 7;
  // The integer 1 lands in a floating-point member and so is written as 1.0.
  s.items = {{"x", 1}};
  EXPECT_EQ(to_json(s),
            R"({"name":"a b","on":false,"note":null,"tags":[],"count":0,"at":0,"until":7,)"
            R"("seconds":0.0,"items":[{"text":"x","start":1.0}]})");
}

TEST(CompactForm, OptionalFloatAndFloat32Members) {
  JsonWriter w(Form::Compact);
  w.begin_object();
  w.field_opt_f64("a", std::nullopt);
  // A present NaN and an absent value both end up as null, so a reader cannot tell them apart.
  w.field_opt_f64("b", std::nan(""));
  w.field_opt_f64("c", 0.25);
  w.field_f32("d", 0.3f);
  w.field_opt_value("e", nlohmann::json{{"y", 1}, {"x", 2}});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":null,"b":null,"c":0.25,"d":0.3,"e":{"x":2,"y":1}})");
}

TEST(RoundTrip, RecordsReadBackUnchanged) {
  Sample s;
  s.name = "Grüße \"zitiert\"\n";
  s.on = true;
  s.tags = {"", "\x01"};
  s.until = 0;
  // The sum is 0.30000000000000004, which needs all 17 digits to survive the trip.
  s.seconds = 0.1 + 0.2;
  s.items = {{"a", -0.0}, {"b", 1e300}};
  for (const std::string& text : {to_json_pretty(s), to_json(s)}) {
    auto back = from_json_text<Sample>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_json(*back), to_json(s));
    // Checked by sign bit because -0.0 == 0.0 holds, so a plain comparison would miss a lost sign.
    EXPECT_TRUE(std::signbit(back->items[0].start));
  }
}

}  // namespace
}  // namespace palvorin::records
