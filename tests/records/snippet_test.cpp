#include <gtest/gtest.h>

#include "records/snippet.hpp"

namespace palvorin::records {
namespace {

TEST(SnippetLists, ReadBothFormsKeepOrderAndIgnoreExtras) {
  auto r = parse_snippets(R"([{"id":7,"text":"T1","cue":"c1"},["c2","T2"],{"cue":"","text":""}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Snippets{{"c1", "T1"}, {"c2", "T2"}, {"", ""}}));
  EXPECT_TRUE(parse_snippets("[]")->empty());
}

TEST(SnippetLists, OneBadElementFailsTheList) {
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
  const Snippets list{{"Grüße", "Straße \"zitiert\"\\\nZeile"}, {"", ""}};
  JsonWriter w(Form::Indented);
  w.begin_array();
  for (const auto& s : list) pretty_snippet(w, s);
  w.end_array();
  const std::string text = w.take();
  EXPECT_EQ(text,
            "[\n  {\n    \"cue\": \"Grüße\",\n    \"text\": \"Straße \\\"zitiert\\\"\\\\\\nZeile\"\n  },\n"
            "  {\n    \"cue\": \"\",\n    \"text\": \"\"\n  }\n]");
  EXPECT_EQ(*parse_snippets(text), list);

  JsonWriter c(Form::Compact);
  c.begin_object();
  json_field_snippets(c, "snippets", {{"a", "b"}});
  c.end_object();
  EXPECT_EQ(c.take(), R"({"snippets":[{"cue":"a","text":"b"}]})");
  EXPECT_EQ(snippet_field_index("cue"), 0);
  EXPECT_EQ(snippet_field_index("text"), 1);
  EXPECT_EQ(snippet_field_index("Cue"), 2);
}

}  // namespace
}  // namespace palvorin::records
