#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meetings/speakers.hpp"

namespace palvorin::meetings {
namespace {

using records::Line;
using records::Meta;
using records::Seg;
using records::SpeakerPair;

TEST(MergePart, FirstPartNumbersVoicesInOrderOfTheirFirstSegment) {
  Meta meta;
  const auto lines = merge_part_transcript(
      meta, {{"B", 0, 2, " Hallo "}, {"A", 2, 4, "Tag"}, {"B", 4, 5, "ja"}}, 100, 0);
  EXPECT_EQ(lines, (std::vector<Line>{{"Sprecher 1", 100, 102, "Hallo"},
                                      {"Sprecher 2", 102, 104, "Tag"},
                                      {"Sprecher 1", 104, 105, "ja"}}));
  EXPECT_EQ(meta.speakers, 2u);
  EXPECT_EQ(meta.lastSpeakers, (std::vector<SpeakerPair>{{"B", "Sprecher 1"}, {"A", "Sprecher 2"}}));
}

TEST(MergePart, VoicesInTheOverlapTakeTheLabelsTheyOverlapMost) {
  // The previous part ended with Sprecher 2 (20–28 s) and Sprecher 1 (28–30 s);
  // this part starts at 25 s with 5 s of overlap.
  Meta meta;
  meta.speakers = 3;
  meta.lines = {{"Sprecher 2", 20, 28, "a"}, {"Sprecher 1", 28, 30, "b"}};
  const auto lines = merge_part_transcript(meta,
                                           {{"x", 0, 3, "alt"},        // 25–28 on Sprecher 2: 3 s
                                            {"y", 0, 4, "alt"},        // 25–28 on 2 (3 s), 28–29 on 1 (1 s)
                                            {"x", 3, 5.05, "alt"},     // ends within the slack: dropped
                                            {"y", 4, 5.25, "neu"},     // ends later: kept whole
                                            {"z", 4.5, 6, "neu"},      // 29.5–30 on Sprecher 1, taken by y
                                            {"x", 7, 8, "weiter"},
                                            {"w", 8, 9, "   "}},       // blank: no line, a label all the same
                                           25, 5);
  // Entries by seconds: (x,2)=3, (y,2)=3, (y,1)=2, (x,1)=2, (z,1)=0.5. x takes
  // 2 (made first among equals), y then takes 1, z finds 1 taken: a new label.
  EXPECT_EQ(lines, (std::vector<Line>{{"Sprecher 1", 29, 30.25, "neu"},
                                      {"Sprecher 4", 29.5, 31, "neu"},
                                      {"Sprecher 2", 32, 33, "weiter"}}));
  EXPECT_EQ(meta.speakers, 5u);
  EXPECT_EQ(meta.lastSpeakers, (std::vector<SpeakerPair>{
                                   {"x", "Sprecher 2"}, {"y", "Sprecher 1"}, {"z", "Sprecher 4"}, {"w", "Sprecher 5"}}));
}

TEST(LevelPercentile, PicksByRoundedIndex) {
  EXPECT_EQ(level_percentile({}, 0.1), -100);
  EXPECT_EQ(level_percentile({9, 3, 7, 1, 5, 2, 8, 4, 6, 10}, 0.1), 2);  // second smallest
  EXPECT_EQ(level_percentile({4, 1, 3, 2}, 0.5), 3);                     // upper middle
  EXPECT_EQ(level_percentile({-5}, 0.5), -5);
}

// 200 frames: the computer plays remote voices (-20 dB) in frames 0–99 while
// the microphone hears them at -45 dB; in frames 100–199 the person at the
// microphone speaks (-15 dB) over a quiet computer (-90 dB).
std::vector<LevelPair> call_levels() {
  std::vector<LevelPair> levels;
  for (int i = 0; i < 100; ++i) levels.push_back({-45, -20});
  for (int i = 0; i < 100; ++i) levels.push_back({-15, -90});
  return levels;
}

TEST(MicShares, TheLabelHeardOnTheMicrophoneIsMe) {
  const auto levels = call_levels();
  struct Case {
    const char* what;
    std::vector<Line> lines;
    std::vector<LevelPair> levels;
    std::optional<std::string> me;
  };
  const std::vector<Case> cases = {
      {"remote and local voice", {{"Sprecher 1", 0, 10, ""}, {"Sprecher 2", 10, 20, ""}}, levels, "Sprecher 2"},
      {"line beyond the levels is cut", {{"Sprecher 1", 0, 10, ""}, {"Sprecher 2", 10, 99, ""}}, levels,
       "Sprecher 2"},
      {"14 counted frames are too few", {{"Sprecher 1", 0, 10, ""}, {"Sprecher 2", 18.65, 20, ""}}, levels,
       std::nullopt},
      {"15 counted frames suffice", {{"Sprecher 1", 0, 10, ""}, {"Sprecher 2", 18.55, 20, ""}}, levels,
       "Sprecher 2"},
      {"two labels on the microphone", {{"Sprecher 1", 10, 15, ""}, {"Sprecher 2", 15, 20, ""}}, levels,
       std::nullopt},
      {"too little computer sound",
       {{"Sprecher 2", 10, 20, ""}},
       std::vector<LevelPair>(levels.begin() + 51, levels.end()),
       std::nullopt},
      {"no levels at all", {{"Sprecher 1", 0, 10, ""}}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(speaker_mic_shares(c.lines, c.levels), c.me) << c.what;
}

TEST(SpeakerLabels, DisplayNamesAndReplacementInTexts) {
  const SpeakerNames names = {{"Sprecher 12", "Anna"}, {"Sprecher 3", "Beat"}};
  const std::optional<std::string> me = "Sprecher 1";
  EXPECT_EQ(speaker_display_name("Sprecher 3", "Sprecher 3", names), "Beat");  // a name wins over "Ich"
  EXPECT_EQ(speaker_display_name("Sprecher 1", me, names), "Ich");
  EXPECT_EQ(speaker_display_name("Sprecher 2", me, names), "Sprecher 2");

  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Sprecher 12 fragt Sprecher 1.", "Anna fragt Ich."},
      {"Sprecher A und Sprecher 2", "Sprecher A und Sprecher 2"},
      {"am Ende Sprecher ", "am Ende Sprecher "},
      {"Sprecher Sprecher 3", "Sprecher Beat"},
      {"Sprecher 03", "Sprecher 03"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(replace_speaker_labels(text, me, names), expected) << text;
}

TEST(SpeakerLabels, NamesAreCleanedBeforeTheyAreStored) {
  EXPECT_EQ(clean_speaker_name("  Anna\n  Muster\t"), "Anna Muster");
  EXPECT_EQ(clean_speaker_name("   "), "");
  EXPECT_EQ(clean_speaker_name("A\x01" "B"), "AB");
  EXPECT_EQ(clean_speaker_name(std::string(45, 'x')), std::string(40, 'x'));
  std::string umlauts;
  for (int i = 0; i < 25; ++i) umlauts += "ä";
  // Forty characters, counted after the control character is gone, not bytes.
  EXPECT_EQ(clean_speaker_name(std::string(20, 'x') + "\x7f" + umlauts),
            std::string(20, 'x') + umlauts.substr(0, 40));
}

}  // namespace
}  // namespace palvorin::meetings
