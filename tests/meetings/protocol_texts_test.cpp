/*
 * Pins the exact texts made from a meeting record: the dialogue, the Markdown export, the plain
 * text for sharing, titles, times and file names. Whole strings are compared, so blank lines and
 * trailing spaces count as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "meetings/protocol_texts.hpp"

namespace palvorin::meetings {
namespace {

using records::Line;
using records::Meta;
using records::Summary;

// The first two lines share a speaker and become one paragraph that keeps the first start time.
// Starts of 5, 754.9 and 3723 seconds cover the forms 0:05, 12:34 and 1:02:03.
Meta meeting() {
  Meta meta;
  meta.me = "Sprecher 1";
  meta.lines = {{"Sprecher 1", 5, 7, "Hallo."},
                {"Sprecher 1", 7.5, 9, "Wie geht's?"},
                {"Sprecher 2", 754.9, 760, "Gut."},
                {"Sprecher 3", 3723, 3725, "Auch."}};
  return meta;
}

TEST(ProtocolTexts, DialogueSaysIchAndLabelsNeverStoredNames) {
  Meta meta = meeting();
  EXPECT_EQ(dialogue_text(meta), "Ich: Hallo. Wie geht's?\n\nSprecher 2: Gut.\n\nSprecher 3: Auch.");
  EXPECT_EQ(dialogue_text(Meta{}), "");
}

TEST(ProtocolTexts, MarkdownWithoutProtocolOrEvent) {
  // Sprecher 1 is the user, yet the stored name "Anna" is shown instead of "Ich". Sprecher 2 has
  // no name and keeps the label.
  const SpeakerNames names = {{"Sprecher 1", "Anna"}, {"Sprecher 3", "Gut"}};
  EXPECT_EQ(markdown_export(meeting(), names, "05.03.2025"),
            "# Meeting\n\n05.03.2025\n\n## Transkript\n"
            "\n\n**Anna** (0:05)  \nHallo. Wie geht's?"
            "\n\n**Sprecher 2** (12:34)  \nGut."
            "\n\n**Gut** (1:02:03)  \nAuch.\n");
  EXPECT_EQ(markdown_export(Meta{}, {}, "01.01.1970"), "# Meeting\n\n01.01.1970\n\n## Transkript\n\n");
}

TEST(ProtocolTexts, MarkdownWithProtocolListsAndNames) {
  Meta meta = meeting();
  meta.lines = {{"Sprecher 2", 1, 2, "a"}, {"Sprecher 3", 2, 3, "b"}};  // one name for both: one paragraph
  meta.event = records::Event{};
  meta.event->title = "  Planung ";
  // The blank title lets the export use the event's title, while the plain text falls back to
  // "Meeting". Lists without items get no heading, and labels inside the texts are replaced by
  // names, or by "Ich" for the user.
  meta.summary = Summary{" ", "Sprecher 2 berichtet.", {"Sprecher 1 entscheidet"}, {}, {"Wer? Sprecher 3"}, {}, "", {}};
  const SpeakerNames names = {{"Sprecher 2", "Beat"}, {"Sprecher 3", "Beat"}};
  EXPECT_EQ(markdown_export(meta, names, "d"),
            "# Planung\n\nd\n\n## Zusammenfassung\n\nBeat berichtet.\n\n"
            "## Entscheidungen\n\n- Ich entscheidet\n\n"
            "## Offene Fragen\n\n- Wer? Beat\n\n"
            "## Transkript\n\n\n**Beat** (0:01)  \na b\n");
  EXPECT_EQ(meeting_plain_text(meta, names), "*Meeting*\nBeat berichtet.\n");

  // Sections replace the three lists; their titles keep labels, their items do not.
  meta.summary->summary = "  ";
  meta.summary->title = "Sprecher 2 plant";
  // Left out of the Markdown because sections are present, but still listed in the plain text.
  meta.summary->todos = {"Sprecher 3 schreibt"};
  meta.summary->sections = {{"Von Sprecher 2", {"Sprecher 2 zahlt"}}, {"Leer", {}}};
  EXPECT_EQ(markdown_export(meta, names, "d"),
            "# Beat plant\n\nd\n\n## Zusammenfassung\n\n  \n\n"
            "## Von Sprecher 2\n\n- Beat zahlt\n\n"
            "## Transkript\n\n\n**Beat** (0:01)  \na b\n");
  EXPECT_EQ(meeting_plain_text(meta, names), "*Beat plant*\n\n*To-dos*\n\u2022 Beat schreibt\n");
  EXPECT_EQ(meeting_plain_text(Meta{}, names), "");
}

// The given title comes first, then the event's, then "Meeting"; a blank one counts as missing.
TEST(ProtocolTexts, TitlesAndTimes) {
  Meta meta;
  EXPECT_EQ(meeting_title(meta, std::string(" \t")), "Meeting");
  meta.event = records::Event{};
  meta.event->title = "\u00a0Retro ";
  EXPECT_EQ(meeting_title(meta, std::string(" ")), "Retro");
  EXPECT_EQ(meeting_title(meta, std::string(" Plan ")), "Plan");

  // Fractions are cut off, not rounded. The saturated value is the largest unsigned 64-bit number
  // of seconds: 5124095576030431 * 3600 + 15 = 18446744073709551615.
  const std::vector<std::pair<double, std::string>> times = {
      {-3, "0:00"},
      {std::nan(""), "0:00"},
      {59.9, "0:59"},
      {754, "12:34"},
      {3599.9, "59:59"},
      {3600, "1:00:00"},
      {3723, "1:02:03"},
      // Beyond every clock: saturated, never undefined.
      {1e300, "5124095576030431:00:15"},
      {HUGE_VAL, "5124095576030431:00:15"},
      {-HUGE_VAL, "0:00"}};
  for (const auto& [s, text] : times) EXPECT_EQ(transcript_time(s), text) << s;
  EXPECT_EQ(export_file_name(1741132800000), "Orlenta Meeting 05.03.2025.md");
}

}  // namespace
}  // namespace palvorin::meetings
