/*
 * Feeds literal strings to the text helpers and compares the whole result. Cases that share a
 * helper sit in tables of input and expected output, and the input is streamed into the failure
 * message to name the row. The helpers are called without shared state, so the tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace palvorin::base {
namespace {

TEST(FoldWord, FullLowerCaseOneCharacterAtATime) {
  const std::pair<const char*, const char*> cases[] = {
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"Strasse", "strasse"},
      {"GRÜSSE", "grüsse"},
      {"ẞ", "ss"},                  // capital sharp s lowers to ß, then becomes ss
      {"İ", "i\xCC\x87"},           // dotted capital I maps to two characters
      {"ΟΔΟΣ", "οδοσ"},             // no final-sigma rule
      {"", ""},
      {"a\xFF", "a\xEF\xBF\xBD"},   // a broken byte becomes the replacement character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::fold_word(in), out) << in;
}

// Low-9 and high double quotes become guillemets and ß becomes ss. The second loop holds text that
// must come back unchanged: right double quotes alone and single quotes are left as they are.
TEST(SwissSpelling, SharpSAndGermanQuotes) {
  EXPECT_EQ(base::swiss_spelling("„Straße“"), "«Strasse»");
  for (const char* same : {"Grüsse, ”so” und ‚so‘", ""})
    EXPECT_EQ(base::swiss_spelling(same), same);
}

TEST(CodeSeparators, DropsSeparatorsAndReadsLookAlikes) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab-cd 018\txy", "ABCDOIBXY"},
      {"é-Ü\u00A09z", "éÜ9Z"},
      {" - ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::strip_code_separators(in), out) << in;
}

TEST(TextHelpers, CountCharactersAndSplitAtWhiteSpace) {
  EXPECT_EQ(base::truncate_chars("Grüsse", 3), "Grü");
  EXPECT_EQ(base::truncate_chars("Grüsse", 0), "");
  EXPECT_EQ(base::truncate_chars("ß", 5), "ß");
  // Matches are taken from the left without overlap: the first two characters become b and the
  // third is left over.
  EXPECT_EQ(base::replace_all("aaa", "aa", "b"), "ba");
  // An empty search text would match at every position, so it has to leave the input unchanged.
  EXPECT_EQ(base::replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(base::collect_text_parts(" a\u3000b\n\n c\u2028"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(base::collect_text_parts(" \t ").empty());
  EXPECT_EQ(base::chars_to_text(U"Grüsse ✓"), "Grüsse ✓");
}

TEST(TextHelpers, UpperCasesSingleCharacters) {
  EXPECT_EQ(base::upper_single(U'ä'), U'Ä');
  EXPECT_EQ(base::upper_single(U'ß'), U'ß');  // its upper case is two characters
  EXPECT_EQ(base::upper_single(U'1'), U'1');
}

TEST(TrimWhiteSpace, RemovesUnicodeSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000https://ch.example\u2029\u0085", "https://ch.example"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"é ", "é"},
      {"\xff ", "\xff"},  // invalid UTF-8 stays
      {"\xc2 ", "\xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace palvorin::base
