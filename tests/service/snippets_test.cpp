/*
 * Holds expand_snippets to its rules in two ways. A table of whole texts fixes where sentences
 * end, how much a cue forgives, which snippet wins and what happens to the white space around a
 * replacement. A random test then compares the choice among similar cues with a plain edit
 * distance, computed here independently of the service code. Both tests treat text that matches no
 * cue as text that must come back unchanged.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/snippets.hpp"

namespace palvorin::dictation {
namespace {

using records::Snippets;

TEST(ExpandSnippets, EdgeCases) {
  // Three characters allow no edits, and the terminator belongs to the compared sentence: "mfg" is
  // replaced, "mfg." is not.
  const Snippets mfg = {{"mfg", "Freundliche Grüsse"}};
  // The line feed in the text makes this snippet a paragraph. Spaces between it and its neighbours
  // become a blank line, but a gap that already holds a line feed stays, as do white space before
  // the first sentence and after the last.
  const Snippets para = {{"sig!", "Z1\nZ2"}};
  const struct {
    const char* name;
    const char* in;
    // Own snippets win over team snippets when both match equally well; the "sig" case expects
    // "eigen" although the team cue fits too.
    Snippets own;
    Snippets team;
    const char* out;
  } cases[] = {
      {"no snippets, white space kept", "  Hallo.  mfg\n", {}, {}, "  Hallo.  mfg\n"},
      {"short cue needs the exact key", "mfg. Ja", mfg, {}, "mfg. Ja"},
      {"short cue as last sentence without terminator", "Hallo. mfg", mfg, {}, "Hallo. Freundliche Grüsse"},
      {"7 characters in 9 bytes need the exact key", "Käsebar", {{"Käsebär", "K"}}, {}, "Käsebar"},
      {"8 characters forgive one edit", "Signatuur", {{"Signatur", "S"}}, {}, "S"},
      {"8 characters, two edits are too many", "Signatuur.", {{"Signatur", "S"}}, {}, "Signatuur."},
      {"14 characters forgive two edits", "Bankverbindunng.", {{"Bankverbindung", "B"}}, {}, "B"},
      {"14 characters, three edits are too many", "Bankverbindunng!!", {{"Bankverbindung", "B"}}, {},
       "Bankverbindunng!!"},
      {"23 characters: the full stop goes too", "Hallo. Viele Grüsse aus Zürich. Tschüss",
       {{"Viele Grüsse aus Zürich", "V"}}, {}, "Hallo. V Tschüss"},
      {"sharp s and case fold", "straße", {{"STRASSE", "Gasse"}}, {}, "Gasse"},
      {"earlier of two at one distance", "Signatux", {{"Signatur", "A"}, {"Signatuy", "B"}}, {}, "A"},
      {"closer one beats an earlier one", "Signatur", {{"Signatuy", "B"}, {"Signatur", "A"}}, {}, "A"},
      {"own before team", "sig", {{"sig", "eigen"}}, {{"SIG", "team"}}, "eigen"},
      {"team alone", "sig", {}, {{"SIG", "team"}}, "team"},
      {"empty cue is skipped", "", {{"", "X"}}, {}, ""},
      {"decimal point inside", "Preis 3.5", {{"preis 3.5", "P"}}, {}, "P"},
      {"full stop and space end a sentence", "Hallo. Preis 3.5", {{"preis 3.5", "P"}}, {}, "Hallo. P"},
      {"question and exclamation stay together", "Echt?! Ja", {{"echt?!", "E"}}, {}, "E Ja"},
      {"ellipsis ends a sentence", "Moment… mfg", mfg, {}, "Moment… Freundliche Grüsse"},
      {"line feed is the gap", "mfg\nHallo", mfg, {}, "Freundliche Grüsse\nHallo"},
      {"line feed before", "Hallo\nmfg", mfg, {}, "Hallo\nFreundliche Grüsse"},
      {"white space before a line feed stays in the sentence", "mfg  \nHallo", mfg, {}, "mfg  \nHallo"},
      {"paragraph in the middle", "Eins. sig! Drei.", para, {}, "Eins.\n\nZ1\nZ2\n\nDrei."},
      {"paragraph first", "sig! Zwei. Drei.", para, {}, "Z1\nZ2\n\nZwei. Drei."},
      {"paragraph last", "Eins. Zwei. sig!", para, {}, "Eins. Zwei.\n\nZ1\nZ2"},
      {"gap with a line feed stays", "Eins.\nsig! Drei.", para, {}, "Eins.\nZ1\nZ2\n\nDrei."},
      {"prefix and last gap stay", "  sig!  ", para, {}, "  Z1\nZ2  "},
      {"white space only", " \n\t ", para, {}, " \n\t "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::expand_snippets(c.in, c.own, c.team), c.out) << c.name;
}

// The plain edit distance over the whole table, to hold the matching to.
std::size_t full_distance(const std::string& a, const std::string& b) {
  // Two rows stand in for the whole table: prev holds the distances from the first i - 1 letters
  // of a to each prefix of b, row those for i letters. For "ab" and "b", prev goes from 0 1 to 1 1
  // and then to 2 1, so the distance is 1.
  std::vector<std::size_t> prev(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row must become prev before the next round reads it. It also means the result
    // is in prev after the loop, even for an empty a, where the starting row gives b.size().
    prev.swap(row);
  }
  return prev[b.size()];
}

// Sentences a few random edits away from one of three similar cues, over two
// letters so that distances tie often: the snippet chosen is the one the
// full distance table chooses.
TEST(ExpandSnippets, ChoosesAsTheFullDistanceTableDoes) {
  // The fixed seed makes every run use the same sentences, so a failing round can be repeated.
  // Taking the remainder directly, not through a library distribution, keeps the sequence the same
  // across standard libraries.
  std::mt19937 rng(7);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto random_word = [&](std::size_t len) {
    std::string w;
    for (std::size_t i = 0; i < len; ++i) w += "ab"[below(2)];
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    Snippets cues;
    // Lengths run from 6 to 17, so cues fall on both sides of the limits at 8 and 14. The texts
    // are digits, which can't be mistaken for a sentence of "a" and "b".
    for (int k = 0; k < 3; ++k) cues.push_back({random_word(6 + below(12)), std::to_string(k)});
    std::string sentence = cues[below(3)].cue;
    // Zero to four edits reach past the largest allowance of two, so rounds without a match occur
    // as well.
    for (std::size_t edits = below(5); edits > 0; --edits) {
      // The position may be one past the end, where an insertion appends. Erasing or replacing
      // there does nothing, hence the size checks below.
      const std::size_t at = below(sentence.size() + 1);
      switch (below(3)) {
        case 0: sentence.insert(at, 1, "ab"[below(2)]); break;
        case 1: if (at < sentence.size()) sentence.erase(at, 1); break;
        default: if (at < sentence.size()) sentence[at] = "ab"[below(2)];
      }
    }
    std::string expected = sentence;
    std::size_t best = SIZE_MAX;
    for (const auto& c : cues) {
      // The allowance depends on the length of the cue, not of the sentence: 7 letters allow 0
      // edits, 8 to 13 allow 1, and 14 or more allow 2. Bytes may be counted here because the
      // letters are ASCII.
      const std::size_t allowance = c.cue.size() < 8 ? 0 : c.cue.size() < 14 ? 1 : 2;
      const std::size_t d = full_distance(sentence, c.cue);
      // The strict comparison keeps the earlier cue on a tie; with <= the last one would win. A
      // later cue replaces it only when it is closer.
      if (!sentence.empty() && d <= allowance && d < best) {
        best = d;
        expected = c.text;
      }
    }
    ASSERT_EQ(service::expand_snippets(sentence, cues, {}), expected)
        << sentence << " / " << cues[0].cue << " " << cues[1].cue << " " << cues[2].cue;
  }
}

}  // namespace
}  // namespace palvorin::dictation
