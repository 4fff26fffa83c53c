/*
 * Checks how settings arguments are parsed and how snippet lists are tidied. Parsing takes an
 * object or a positional array, fills gaps with defaults and leaves odd values as sent, while a
 * refusal comes back as an error text that the shell's message is built around. Tidying is a
 * separate step, tested on hand-built lists for its count limit, white space rules and length
 * limits.
 */
#include <gtest/gtest.h>

#include "records/command_args.hpp"
#include "store/settings.hpp"

namespace palvorin::store {
namespace {

using records::Settings;
using records::Snippet;
using records::Snippets;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ParseSettingsArg, ObjectOrArrayWithDefaultsAndNoRepair) {
  auto object = parse_settings_arg(nlohmann::json::parse(
      R"({"language":"","archiveDays":30,"extra":{"x":1},"snippets":[{"cue":"mfg","text":"Gruss"}]})"));
  ASSERT_TRUE(object) << object.error();
  Settings expected;
  expected.language = "";  // stored as sent; only the file reader repairs it
  expected.archiveDays = 30;
  expected.snippets = {{"mfg", "Gruss"}};
  EXPECT_EQ(*object, expected);
  EXPECT_EQ(records::to_json(*object).find("extra"), std::string::npos);

  // An array fills the fields by position, so a short one leaves the later fields at their
  // defaults.
  auto array = parse_settings_arg(nlohmann::json::parse(R"(["F9","en",false])"));
  ASSERT_TRUE(array) << array.error();
  expected = Settings{};
  expected.hotkey = "F9";
  expected.language = "en";
  expected.smooth = false;
  EXPECT_EQ(*array, expected);
}

TEST(ParseSettingsArg, RefusalsBecomeTheShellsInvalidArgumentText) {
  // Sixteen elements are the most accepted; a seventeenth is refused even when it is null.
  nlohmann::json sixteen =
      nlohmann::json::parse(R"(["h","l",true,"t","f",[],true,true,true,"m",1,true,true,[],"",[]])");
  ASSERT_TRUE(parse_settings_arg(sixteen));
  nlohmann::json seventeen = sixteen;
  seventeen.push_back(nullptr);
  const nlohmann::json refused[] = {
      seventeen,
      nlohmann::json("settings"),
      nlohmann::json(nullptr),
      nlohmann::json::parse(R"({"archiveDays":-1})"),
      nlohmann::json::parse(R"({"language":null})"),
      nlohmann::json::parse(R"({"snippets":[{"cue":"a"}]})"),
  };
  for (const auto& value : refused) {
    auto r = parse_settings_arg(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(records::invalid_args_text("settings", "save_settings", r.error()),
              "invalid args `settings` for command `save_settings`: " + r.error());
  }
}

TEST(NormalizeSnippets, AtMostAHundredKeptBlanksNotCounted) {
  // The two blank entries come first, so if they used up places the last cue kept would be "cue
  // 97" instead of "cue 99".
  Snippets in = {{" \t ", "text of a blank cue"}, {"blank text", "\r\n\n \r"}};
  for (int i = 0; i < 101; ++i) in.push_back({"cue " + std::to_string(i), "text"});
  const Snippets out = normalize_snippets(in);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out.front().cue, "cue 0");
  EXPECT_EQ(out.back().cue, "cue 99");
}

TEST(NormalizeSnippets, CuesAndTextsAreCleanedAndCutByCharacters) {
  // Cleaning turns each run of white space into one space: "ä bc" gives 4 characters and 33 times
  // " ä" gives 66. The cut at 60 leaves 4 + 28 * 2. Since ä takes two bytes in UTF-8, a cut by
  // bytes would end earlier.
  const std::string cue70 = "  ä\tbc" + repeat("\t  ä", 33) + "  ";  // 70 characters once cleaned
  const std::string text = "\r\n  Zeile 1\r\nZeile 2\rZeile 3\n\r\n";
  // The x is character 2001 and must go, although the 2000 characters before it already fill 4000
  // bytes.
  const std::string long_text = repeat("ö", 2000) + "x";
  const Snippets out = normalize_snippets({
      {cue70, text},
      {"a\u3000\u3000b", long_text},  // ideographic spaces are white space too
      {"\u00a0", "only white space in the cue"},
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].cue, "ä bc" + repeat(" ä", 28));
  EXPECT_EQ(out[0].text, "Zeile 1\nZeile 2\nZeile 3");
  EXPECT_EQ(out[1].cue, "a b");
  EXPECT_EQ(out[1].text, repeat("ö", 2000));
}

}  // namespace
}  // namespace palvorin::store
