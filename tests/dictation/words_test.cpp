/*
 * Checks, from the bottom up, how a word gets its frequency, when it counts as special or common,
 * and which words of a dictation history are proposed as the user's own. The layers lean on each
 * other: a word that the common test accepts is expected to be missing from the suggestions. Most
 * tests are tables whose failures print the word or the case name. The expected values for real
 * words depend on the built-in list, so a change to that list can move them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/word_list.hpp"
#include "dictation/words.hpp"

namespace palvorin::dictation {
namespace {

using Words = std::vector<std::string>;

TEST(WordMap, ReadsLinesByTheListRules) {
  const std::string text =
      "# kommentar\tmit Tab 99\n"
      "der\t216\n"
      "plus\t+7\n"
      "spaced\t \u00a012 \r\n"
      "big\t256\n"
      "neg\t-1\n"
      "sign\t+\n"
      "empty\t\n"
      "letters\t1a\n"
      "notab 5\n"
      "dup\t5\n"
      "dup\t9\n"
      "two\ttabs\t3\n"
      "last\t3";  // no line feed at the end
  const WordMap map(text);
  // A value that is malformed or does not fit a byte, such as 256 or -1, keeps the word with 0,
  // while a line without a tab or with a leading # gives no entry. The word ends at the first tab,
  // so "two" has the value "tabs\t3", which is no number. Of two equal words the later line wins.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"der", 216},  {"Der", std::nullopt},  // byte for byte: case matters
      {"plus", 7},   {"spaced", 12},     {"big", 0},  {"neg", 0},   {"sign", 0},
      {"empty", 0},  {"letters", 0},     {"dup", 9},  {"two", 0},   {"last", 3},
      {"notab 5", std::nullopt},         {"notab", std::nullopt},
      {"# kommentar", std::nullopt},
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(map.find(word), value) << word;
  // Fourteen lines, less the comment, the line without a tab and the repeated "dup".
  EXPECT_EQ(map.size(), 11u);
}

TEST(WordFrequency, BuiltInListInItsThreeCaseForms) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"Projekt", 126}, {"PROJEKT", 126}, {"projekt", 126},
      {"Rechnung", 105},
      {"lecker", 80},  // "lecker" 58, "Lecker" 80: the largest form wins
      {"Rechnungsadresse", std::nullopt},
      {"Kubernetes", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(word_frequency(word), value) << word;
  // The size and the two checks on the ends would show a built-in list that was cut short.
  EXPECT_GT(word_map().size(), 200'000u);
  EXPECT_TRUE(german_word_list().starts_with("#"));
  EXPECT_TRUE(german_word_list().ends_with("\n"));
}

TEST(OwnWordTests, SpecialFormAndCommonWords) {
  // The two answers are independent: iPhone is both special and common, 2024 is neither. A capital
  // after the first letter or a mix of letters and digits makes a form special, and capitals
  // outside ASCII count too, as "caféÉ" shows against "Äpfel".
  const struct {
    const char* word;
    bool special;
    bool common;
  } cases[] = {
      {"iOS", true, false},
      {"B2B", true, false},
      {"KI-Modell", true, false},
      {"Win10", true, false},
      {"mp3", true, false},
      {"2024", false, false},
      {"Äpfel", false, true},
      {"caféÉ", true, false},
      {"iPhone", true, true},  // listed with 88: common despite its inner capital
      {"Meeting", false, true},  // everyday words, any case
      {"TEAMS", true, true},
      {"homeoffice", false, true},
      {"Projekt", false, true},
      {"zoom", false, false},            // listed, but below 60
      {"Projektplanung", false, true},   // listed with 57, but "Projekt" + "planung"
      {"Rechnungsadresse", false, true},  // not listed: "Rechnung" + "s" + "adresse"
      {"Kubernetes", false, false},
      {"RechnungsAdresse", true, false},  // an inner capital is never split
      {"Weltbank", false, true},
      {"Welt", false, true},
      {"Grüezi", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_special_form(c.word), c.special) << c.word;
    EXPECT_EQ(is_common_word(c.word), c.common) << c.word;
  }
}

// Each text becomes one dictation. The other two values are the same for all, so cases differ only
// in their texts and the order of these.
records::History history_of(std::initializer_list<const char*> texts) {
  records::History h;
  for (const char* t : texts) h.push_back({0, t, std::nullopt});
  return h;
}

TEST(SuggestOwnWords, WhatCountsAndWhatNot) {
  // A word needs a countable place in two different dictations; repeats within one do not add up.
  // Plain capitalised words do not count at a sentence start, where the capital says nothing, but
  // special forms do. Spellings that differ only in case are counted together, and lengths from 3
  // to 40 are accepted.
  const struct {
    const char* name;
    records::History history;
    Words expected;
  } cases[] = {
      {"empty history", {}, {}},
      {"many times in one dictation only",
       history_of({"Wir nutzen Kubernetes, Kubernetes und Kubernetes.", "Nichts davon."}), {}},
      {"mid-sentence in two dictations",
       history_of({"Wir nutzen Kubernetes.", "Das läuft auf (Kubernetes), sagt er."}), {"Kubernetes"}},
      {"at sentence starts only",
       history_of({"Kubernetes läuft. Kubernetes hält.", "Gut so! Kubernetes wächst."}), {}},
      {"lower case never",
       history_of({"wir nutzen kubernetes", "wir nutzen kubernetes"}), {}},
      {"special forms also at sentence starts",
       history_of({"KI-Modell und B2B sind da.", "B2B. KI-Modell."}), {"B2B", "KI-Modell"}},
      {"everyday and listed words",
       history_of({"Das Meeting mit Teams im Homeoffice zum Projekt mit dem iPhone",
                   "Das Meeting mit Teams im Homeoffice zum Projekt mit dem iPhone"}),
       {}},
      {"compounds of listed words",
       history_of({"Die Projektplanung und die Rechnungsadresse", "Die Projektplanung und die Rechnungsadresse"}),
       {}},
      {"length 2 and 41",
       history_of({"Wir Xy und Abcdefghijklmnopqrstuvwxyzabcdefghijklmno heute",
                   "Wir Xy und Abcdefghijklmnopqrstuvwxyzabcdefghijklmno heute"}),
       {}},
      {"length 3 and 40",
       history_of({"Wir Xyq und Abcdefghijklmnopqrstuvwxyzabcdefghijklmn heute",
                   "Wir Xyq und Abcdefghijklmnopqrstuvwxyzabcdefghijklmn heute"}),
       {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "Xyq"}},
      {"first spelling kept", history_of({"Wir nutzen Kubernetes", "Wir nutzen KUBERNETES"}), {"Kubernetes"}},
      {"a colon starts a sentence", history_of({"Er sagte: Grüezi", "Er sagte: Grüezi"}), {}},
      {"a quote mark does not", history_of({"Er sagte „Grüezi“", "Er sagte „Grüezi“"}), {"Grüezi"}},
      {"after a quoted sentence",
       history_of({"Er fragte \"Wer?\" Grüezi", "Sie rief \"Halt.\" Grüezi"}), {}},
      {"an exclamation inside quotes does not end it",
       history_of({"Er rief \"Halt!\" Grüezi", "Er rief \"Halt!\" Grüezi"}), {"Grüezi"}},
      {"a lone mark before still counts",
       history_of({"Wir sagen . Grüezi", "Wir sagen – Grüezi"}), {}},
      {"first letter must be a letter",
       history_of({"Mit 3Dbau und _Xaver", "Mit 3Dbau und _Xaver"}), {"Xaver"}},
  };
  // No own words and no ignored words are passed, so the history and the built-in list alone
  // decide.
  for (const auto& c : cases) EXPECT_EQ(suggest_own_words("", {}, c.history), c.expected) << c.name;
}

TEST(SuggestOwnWords, CountsOrdersAndLimits) {
  // Nine words reach 2 or more: the eight with the highest counts, ties by
  // spelling in byte order ("Zoom" before "iOS" before "Ürzel").
  const records::History h = history_of({
      "Mit Brixel Chando Dromel Elbrun Xaver Ürzel iOS Zoom Quarzo",
      "Mit Quarzo Zoom iOS Ürzel Xaver Elbrun Dromel Chando Brixel",
      "Mit Xaver und Quarzo",
  });
  // Quarzo and Xaver occur in three dictations, the other seven words in two. The first bytes are
  // 5A for Z, 69 for i and C3 for Ü, so Ürzel comes ninth and drops out.
  EXPECT_EQ(suggest_own_words("", {}, h),
            (Words{"Quarzo", "Xaver", "Brixel", "Chando", "Dromel", "Elbrun", "Zoom", "iOS"}));
}

TEST(SuggestOwnWords, KnownWordsAreLeftOut) {
  // All three words reach a count of 2, so whichever remain come out in byte order.
  const records::History h = history_of({"Mit Kubernetes und Xaver und Zoom", "Mit Kubernetes und Xaver und Zoom"});
  // Own words in any case, right sides of fixes and ignored words are known;
  // left sides are not.
  EXPECT_EQ(suggest_own_words("kubernetes\nzum => Zoom\nXaver => Xavier", {}, h), (Words{"Xaver"}));
  // The ignored entry matches despite its blanks and capitals.
  EXPECT_EQ(suggest_own_words("", {" XAVER "}, h), (Words{"Kubernetes", "Zoom"}));

  // Only the first 100 own words count: the 101st can still be proposed.
  std::string fixups;
  for (int i = 0; i < 100; ++i) fixups += "Wort" + std::to_string(i) + "\n";
  EXPECT_EQ(suggest_own_words(fixups + "Kubernetes\n", {}, h), (Words{"Kubernetes", "Xaver", "Zoom"}));
  // The same 101 lines in another order: Kubernetes is now among the first 100, and Wort99 is the
  // one beyond the limit.
  EXPECT_EQ(suggest_own_words("Kubernetes\n" + fixups, {}, h), (Words{"Xaver", "Zoom"}));
}

}  // namespace
}  // namespace palvorin::dictation
