/*
 * Runs expand_snippets over a table of texts, each with the user's own and the team's snippets. A
 * sentence that matches a cue as a whole is replaced by the snippet's text, and the text around it
 * stays. The rows pin down where sentences end, how many edits a cue forgives, which snippet wins
 * and how a text of several lines is set apart.
 */
#include <gtest/gtest.h>

#include "dictation/snippets.hpp"

namespace palvorin::dictation {
namespace {

using records::Snippets;

TEST(ExpandSnippets, EdgeCases) {
  // The closing mark counts as an edit. "mfg." is one edit away from this cue, too many for three
  // characters, while "Bankverbindunng." has one letter and one full stop too many, just the two
  // edits that 14 characters forgive.
  const Snippets mfg = {{"mfg", "Freundliche Grüsse"}};
  // The line feed in the text makes it a paragraph: a gap of spaces beside it becomes a blank
  // line, but a gap that already holds a line feed stays.
  const Snippets para = {{"sig!", "Z1\nZ2"}};
  const struct {
    const char* name;
    const char* in;
    // Own snippets win over team ones with the same key. Within a list the smaller distance wins,
    // then the earlier entry: "Signatux" is one edit from both cues, so "A" comes out.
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
  for (const auto& c : cases) EXPECT_EQ(expand_snippets(c.in, c.own, c.team), c.out) << c.name;
}

}  // namespace
}  // namespace palvorin::dictation
