/*
 * Pins down the JSON reader: what it accepts, and the exact wording and position of its errors.
 * Records are read either straight from text with from_json_text or from an already parsed value
 * with from_json_value; parse_json and json_value handle free values without a record type. The
 * two record paths share their type rules but differ in positions, in repeated members and in how
 * a too long array is reported.
 */
#include <gtest/gtest.h>

#include "records/sample_records.hpp"

namespace palvorin::records {
namespace {

using testing::One;
using testing::Person;
using testing::Sample;

struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads
};

// The ASSERT leaves only this helper, not the calling test, so one failing row doesn't keep the
// remaining rows from running.
void expect_person(const ReadCase& c) {
  auto r = from_json_text<Person>(c.text);
  if (c.error) {
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  } else {
    EXPECT_TRUE(r) << c.text << ": " << r.error();
  }
}

// Columns count from 1 and restart on each line, and mostly name the last character consumed:
// 4294967296, one above the u32 maximum, occupies columns 19 to 28 and is reported at 28. The
// optional nick may be missing from an object but not from the array form, where ["A",3] fails
// with length 2. Unknown members may repeat, yet their values still have to be valid JSON.
TEST(ReadText, RecordRules) {
  const ReadCase cases[] = {
      {R"({"name":"A","age":3,"nick":null})", nullptr},
      {R"({"age":3,"name":"A"})", nullptr},                                 // any order, optional missing
      {R"({"x":{"deep":[1,{"y":null}]},"name":"A","age":3,"z":1})", nullptr},  // unknown skipped
      {R"({"x":1,"x":2,"name":"A","age":3})", nullptr},                    // unknown may repeat
      {R"(["A",3,"n"])", nullptr},                                          // array form
      {" \t\r\n{\"name\":\"A\",\"age\":3}\n ", nullptr},
      {R"({"name":"A","name":"A","age":3})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"A"})", "missing field `age` at line 1 column 12"},
      {R"({"name":null,"age":3})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"A","age":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"name":"A","age":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"name":"A","age":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"name":"A","age":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
      {R"({"name":"A","age":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 21"},
      {R"(["A"])", "invalid length 1, expected struct Person with 3 elements at line 1 column 5"},
      {R"(["A",3])", "invalid length 2, expected struct Person with 3 elements at line 1 column 7"},
      {R"(["A",3,null,1])", "trailing characters at line 1 column 13"},
      {R"(["A",3,null,])", "trailing comma at line 1 column 13"},
      {R"("A")", "invalid type: string \"A\", expected struct Person at line 1 column 3"},
      {"null", "invalid type: null, expected struct Person at line 1 column 4"},
      {R"({"name":"A","age":3} {})", "trailing characters at line 1 column 22"},
      {R"({"name":"A","age":3}x)", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"name\": \"A\",\n  \"age\": ", "EOF while parsing a value at line 3 column 9"},
      {R"({"name":"A)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"A",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"name":"A")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"A","age":3,})", "trailing comma at line 1 column 21"},
      {R"({"name" "A"})", "expected `:` at line 1 column 9"},
      {R"({"name":"A" "age":3})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:"A"})", "key must be a string at line 1 column 2"},
      {R"({"name":"A","age":3,"x":[1 2]})", "expected `,` or `]` at line 1 column 28"},
      {R"({"name":"A","age":3,"x":[1,]})", "trailing comma at line 1 column 28"},
      {R"({"name":"A","age":3,"x":[1)", "EOF while parsing a list at line 1 column 26"},
      {R"({"name":"A","age":3,"x":tru})", "expected ident at line 1 column 28"},
      {R"({"name":"A","age":3,"x":01})", "invalid number at line 1 column 26"},
      {R"({"name":"A","age":3,"x":1.})", "invalid number at line 1 column 27"},
      {R"({"name":"A","age":3,"x":-})", "invalid number at line 1 column 26"},
      {R"({"name":"A","age":3,"x":1e999})", "number out of range at line 1 column 29"},
      {R"({"name":"A","age":3,"x":+1})", "expected value at line 1 column 25"},
      {R"({"name":"A\q","age":3})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"A\x01\",\"age\":3}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\uD800x","age":3})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\uDC00","age":3})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\u12","age":3})", "invalid escape at line 1 column 14"},
      {"{\"name\":\"\xFF\",\"age\":3}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) expect_person(c);
}

// The raw literal hands the backslashes to the reader untouched. The pair d83d, de00 joins into
// the single code point U+1F600, four bytes in UTF-8, and not into two separate three-byte
// sequences.
TEST(ReadText, DecodesEscapesAndSurrogatePairs) {
  auto r = from_json_text<Person>(R"({"name":"\u00fc\ud83d\ude00\/\"\\\t","age":0})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "\xC3\xBC\xF0\x9F\x98\x80/\"\\\t");
}

// The message takes the singular for a record with one member; Person above gets "3 elements".
TEST(ReadText, SingleMemberRecordSaysElement) {
  auto r = from_json_text<One>("[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

// Missing members take the record's own defaults, so name becomes "standard" and not an empty
// string.
TEST(ReadText, DefaultedRecordFillsWhatIsMissing) {
  auto r = from_json_text<Sample>(R"({"count":7})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "standard");
  EXPECT_EQ(r->count, 7u);

  // For a defaulted record a short array is fine: the members after its end keep their defaults,
  // where Person would report a wrong length.
  auto arr = from_json_text<Sample>(R"(["x",true])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->name, "x");
  EXPECT_TRUE(arr->on);
  EXPECT_EQ(arr->count, 0u);

  // A bad value fails the whole record; nothing is defaulted because of it.
  auto bad = from_json_text<Sample>(R"({"count":7,"on":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: string \"yes\", expected a boolean at line 1 column 21");

  auto bad_list = from_json_text<Sample>(R"({"tags":["a",1]})");
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error(), "invalid type: integer `1`, expected a string at line 1 column 14");

  // Whole numbers are accepted for floating-point members, though the reverse, 1.5 for a u32, is
  // an error.
  auto floats = from_json_text<Sample>(R"({"seconds":3,"items":[{"start":-2}]})");
  ASSERT_TRUE(floats) << floats.error();
  EXPECT_EQ(floats->seconds, 3.0);
  EXPECT_EQ(floats->items.at(0).start, -2.0);
}

// Wraps inner in that many arrays: nested(2, "1") gives [[1]].
std::string nested(int levels, const char* inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// At most 127 levels may be open at once. The record takes one, so 126 arrays inside it still fit
// and 127 don't. Skipped unknown members count too, which bounds the depth even for data that is
// thrown away.
TEST(ReadText, NestingLimit) {
  // The record itself is one level; the unknown member adds the rest.
  const std::string at_limit = R"({"name":"A","age":3,"x":)" + nested(126, "") + "}";
  EXPECT_TRUE(from_json_text<Person>(at_limit));
  const std::string past = R"({"name":"A","age":3,"x":)" + nested(127, "") + "}";
  auto r = from_json_text<Person>(past);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();

  // Without a surrounding record all 127 levels go to the arrays. With 128 the error names column
  // 128, the bracket that opens one level too many.
  EXPECT_TRUE(parse_json(nested(127, "1")));
  std::string error;
  EXPECT_FALSE(parse_json(nested(128, "1"), &error));
  EXPECT_EQ(error, "recursion limit exceeded at line 1 column 128");
}

// A parsed value no longer knows its place in the text, so these messages end without line and
// column.
TEST(ReadValue, ParsedValuesFollowTheSameRules) {
  using nlohmann::json;
  EXPECT_TRUE(from_json_value<Person>(json::parse(R"({"age":3,"name":"A","extra":[1]})")));
  EXPECT_TRUE(from_json_value<Person>(json::parse(R"(["A",3,null])")));
  // These texts have to be valid JSON, since json::parse throws on anything else before the record
  // rules are reached. An array that is too long gets a length error here, where the text reader
  // speaks of trailing characters.
  const std::pair<const char*, const char*> failing[] = {
      {R"({"name":"A"})", "missing field `age`"},
      {R"(["A",3,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"(["A"])", "invalid length 1, expected struct Person with 3 elements"},
      {R"({"name":"A","age":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(7)", "invalid type: integer `7`, expected struct Person"},
  };
  for (const auto& [text, error] : failing) {
    auto r = from_json_value<Person>(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // A parsed value keeps the last of a repeated member.
  auto r = from_json_value<Person>(json::parse(R"({"name":"A","name":"B","age":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "B");
}

// Unlike a record's known members, repeated ones are no error in a free value: the last wins, at
// inner levels too. Members come out sorted by name, a before b, whatever their order in the text.
TEST(FreeValues, RepeatedMembersKeepTheLast) {
  auto v = parse_json(R"({"b":1,"a":{"x":1,"x":2},"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_value(*v), R"({"a":{"x":2},"b":3})");
  // Integers stay exact over the unsigned and signed 64-bit ranges. 18446744073709551616 is one
  // past the unsigned maximum and becomes floating point, as does -0, because an integer couldn't
  // keep its sign.
  auto big = parse_json("[18446744073709551615,18446744073709551616,-9223372036854775808,-0]");
  ASSERT_TRUE(big);
  EXPECT_EQ(json_value(*big), "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-0.0]");
}

}  // namespace
}  // namespace palvorin::records
