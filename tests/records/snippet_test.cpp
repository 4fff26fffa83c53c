/*
 * Checks how lists of snippets are read from text and from parsed JSON values, and how they are
 * written. The text reader reports errors with line and column and refuses a repeated member; the
 * readers of parsed values have no positions and see only the last repeat. A shared table at the
 * end runs the same inputs through all three readers and records where the outcomes differ.
 */
#include <gtest/gtest.h>

#include <optional>

#include "records/snippet.hpp"

namespace palvorin::records {
namespace {

// The array form is positional with the cue first, whereas the object form may name its members in
// any order. Empty strings are valid content.
TEST(SnippetLists, ReadBothFormsKeepOrderAndIgnoreExtras) {
  auto r = parse_snippets(R"([{"id":7,"text":"T1","cue":"c1"},["c2","T2"],{"cue":"","text":""}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Snippets{{"c1", "T1"}, {"c2", "T2"}, {"", ""}}));
  EXPECT_TRUE(parse_snippets("[]")->empty());
}

TEST(SnippetLists, OneBadElementFailsTheList) {
  // The column tells where reading stopped. In [{"cue":"a"}] the missing text is noticed at the
  // closing brace, column 12; a repeated name is refused at its closing quote, column 17, before
  // its value is read. Column 0 in the last row means that not even the opening brace was
  // consumed.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"cue":"a"}])", "missing field `text` at line 1 column 12"},
      {R"([{"cue":null,"text":"t"}])", "invalid type: null, expected a string at line 1 column 12"},
      {R"([{"cue":1,"text":"t"}])", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"([["a"]])", "invalid length 1, expected struct Snippet with 2 elements at line 1 column 6"},
      {R"([["a","b","c"]])", "trailing characters at line 1 column 11"},
      {R"([{"cue":"a","cue":"b","text":"t"}])", "duplicate field `cue` at line 1 column 17"},
      {R"(["a"])", "invalid type: string \"a\", expected struct Snippet at line 1 column 4"},
      {R"({"cue":"a","text":"t"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_snippets(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(SnippetLists, ParsedValuesKeepTheLastRepeatedMember) {
  // The parser has already dropped the first cue when the readers get the value, so "b" is all
  // they can see and no duplicate is left to refuse.
  auto v = nlohmann::json::parse(R"([{"cue":"a","cue":"b","text":"t"}])");
  auto arg = parse_snippet_arg(v);
  ASSERT_TRUE(arg);
  EXPECT_EQ(arg->at(0).cue, "b");
  auto taken = snippet_from_value(v);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *arg);
  auto bad = parse_snippet_arg(nlohmann::json::parse(R"([{"cue":"a"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `text`");
}

TEST(SnippetLists, IndentedAndCompactWriters) {
  // Quote, backslash and newline must come out escaped, while the umlauts stay as plain UTF-8.
  const Snippets list{{"Grüße", "Straße \"zitiert\"\\\nZeile"}, {"", ""}};
  JsonWriter w(Form::Indented);
  w.begin_array();
  // Writes one element into an array the caller has opened; the separators and the indentation
  // come from the writer.
  for (const auto& s : list) pretty_snippet(w, s);
  w.end_array();
  const std::string text = w.take();
  EXPECT_EQ(text,
            "[\n  {\n    \"cue\": \"Grüße\",\n    \"text\": \"Straße \\\"zitiert\\\"\\\\\\nZeile\"\n  },\n"
            "  {\n    \"cue\": \"\",\n    \"text\": \"\"\n  }\n]");
  EXPECT_EQ(*parse_snippets(text), list);

  JsonWriter c(Form::Compact);
  c.begin_object();
  // Adds a named member, so it has to be called between begin_object and end_object.
  json_field_snippets(c, "snippets", {{"a", "b"}});
  c.end_object();
  EXPECT_EQ(c.take(), R"({"snippets":[{"cue":"a","text":"b"}]})");
  EXPECT_EQ(snippet_field_index("cue"), 0);
  EXPECT_EQ(snippet_field_index("text"), 1);
  // An unknown name gives 2, the number of fields, and the comparison respects case.
  EXPECT_EQ(snippet_field_index("Cue"), 2);
}

// The same inputs through all three readers: text, borrowed value, taken value.
TEST(SnippetLists, AllThreeReadersAgree) {
  struct Case {
    const char* json;
    std::optional<Snippets> text_result;   // nothing: the read fails
    // Differs from text_result in a single row, the one with the repeated cue: the text is
    // refused, the parsed value gives "a".
    std::optional<Snippets> value_result;
  };
  const Snippets ab{{"a", "b"}};
  const Case cases[] = {
      {"[]", Snippets{}, Snippets{}},
      {R"([{"cue":"a","text":"b","id":{"x":[1,2]}}])", ab, ab},
      {R"([["a","b"]])", ab, ab},
      {R"([{"text":"Straße\n\"zitiert\"\\","cue":"Grüße"},["",""]])",
       Snippets{{"Grüße", "Straße\n\"zitiert\"\\"}, {"", ""}}, Snippets{{"Grüße", "Straße\n\"zitiert\"\\"}, {"", ""}}},
      {R"([{"cue":"x","cue":"a","text":"b"}])", std::nullopt, ab},
      {R"([{"cue":"a"}])", std::nullopt, std::nullopt},
      {R"([{"cue":null,"text":"b"}])", std::nullopt, std::nullopt},
      {R"([{"cue":1,"text":"b"}])", std::nullopt, std::nullopt},
      {R"([{"Cue":"a","text":"b"}])", std::nullopt, std::nullopt},
      {R"([["a"]])", std::nullopt, std::nullopt},
      {R"([["a","b","c"]])", std::nullopt, std::nullopt},
      {R"([["a",2]])", std::nullopt, std::nullopt},
      {R"([{"cue":"a","text":"b"},"c"])", std::nullopt, std::nullopt},
      {R"({"cue":"a","text":"b"})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  // Drops the error text, because only the text reader adds a position and the messages could not
  // be compared directly.
  const auto as_optional = [](const std::expected<Snippets, std::string>& r) {
    return r ? std::optional<Snippets>(*r) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsing throws on malformed JSON, so each row must be well-formed even where every reader
    // refuses it.
    const auto value = nlohmann::json::parse(c.json);
    EXPECT_EQ(as_optional(parse_snippets(c.json)), c.text_result);
    EXPECT_EQ(as_optional(parse_snippet_arg(value)), c.value_result);
    EXPECT_EQ(as_optional(snippet_from_value(value)), c.value_result);
  }
}

}  // namespace
}  // namespace palvorin::records
