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

}  // namespace
}  // namespace palvorin::dictation
