#include <gtest/gtest.h>

#include "dictation/text.hpp"

namespace palvorin::dictation {
namespace {

TEST(FoldWord, FullLowerCaseOneCharacterAtATime) {
  const std::pair<const char*, const char*> cases[] = {
      {"Straße", "strasse"},
      {"GRÜSSE", "grüsse"},
      {"ẞ", "ss"},                  // capital sharp s lowers to ß, then becomes ss
      {"İ", "i\xCC\x87"},           // dotted capital I maps to two characters
      {"ΟΔΟΣ", "οδοσ"},             // no final-sigma rule
      {"", ""},
      {"a\xFF", "a\xEF\xBF\xBD"},   // a broken byte becomes the replacement character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_word(in), out) << in;
}

TEST(TextHelpers, WhiteSpaceAndCharactersAreUnicodeAware) {
  EXPECT_EQ(collect_text_parts(" a\u2003b\n\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(collect_text_parts(" \u00a0\n").empty());
  EXPECT_EQ(trim_white_space("\u3000 ä b\r\n"), "ä b");
  EXPECT_EQ(trim_white_space(" \t"), "");
  EXPECT_EQ(truncate_chars("äöü", 2), "äö");
  EXPECT_EQ(truncate_chars(std::string("a\xFF") + "b", 2),
            "a\xFF");  // a broken byte counts as one character
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(replace_all("a\r\n\r\nb", "\r\n", "\n"), "a\n\nb");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace palvorin::dictation
