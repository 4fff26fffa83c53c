/*
 * Checks how speaker names are read from and written to names.json in a meeting's folder. A rename
 * is checked against the labels in the stored meeting, cleaned, merged with the names already
 * there and written back whole. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::meetings {
namespace {

using palvorin::testing::read_all;
using palvorin::testing::TempDir;
using palvorin::testing::write_all;

TEST(SpeakerNamesFile, ReadsOnlyAnObjectOfStrings) {
  TempDir dir;
  const auto file = dir.path() / "names.json";
  // Of repeated keys the last one wins. A single value that is not a string discards the whole
  // object, not just that entry.
  const std::vector<std::pair<std::string, SpeakerNames>> cases = {
      {R"({"Sprecher 2":"Beat","Sprecher 1":"Anna"})", {{"Sprecher 1", "Anna"}, {"Sprecher 2", "Beat"}}},
      {R"({"Sprecher 1":"Anna","Sprecher 1":"Eva"})", {{"Sprecher 1", "Eva"}}},
      {R"({"Sprecher 1":"Anna","Sprecher 2":3})", {}},
      {R"(["Anna"])", {}},
      {R"({"Sprecher 1":"Anna")", {}},
  };
  EXPECT_TRUE(speaker_names(dir.path()).empty());  // no file
  for (const auto& [text, names] : cases) {
    write_all(file, text);
    EXPECT_EQ(speaker_names(dir.path()), names) << text;
  }
}

class RenameSpeaker : public ::testing::Test {
 protected:
  void SetUp() override {
    records::Meta meta;
    meta.id = "1-0";
    // Only labels that occur in these lines can be renamed.
    meta.lines = {{"Sprecher 1", 0, 1, "a"}, {"Sprecher 2", 1, 2, "b"}};
    ASSERT_TRUE(records::write_meta(dir.path(), meta));
  }
  std::string names_text() const { return read_all(dir.path() / "names.json"); }
  TempDir dir;
};

TEST_F(RenameSpeaker, StoresCleanNamesCompactlyInLabelOrderAndRemovesBlankOnes) {
  ASSERT_TRUE(rename_speaker(dir.path(), "Sprecher 2", "  Beat \n Muster "));
  ASSERT_TRUE(rename_speaker(dir.path(), "Sprecher 1", "Anna \"A\""));
  EXPECT_EQ(names_text(), R"({"Sprecher 1":"Anna \"A\"","Sprecher 2":"Beat Muster"})");
  // A name that is blank after cleaning removes the entry instead of storing an empty one.
  ASSERT_TRUE(rename_speaker(dir.path(), "Sprecher 2", " \t "));
  EXPECT_EQ(names_text(), R"({"Sprecher 1":"Anna \"A\""})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "names.json.tmp"));
}

TEST_F(RenameSpeaker, RefusesWithTheUsersText) {
  // An entry in names.json does not make a speaker: Sprecher 9 has no line in the meeting, so it
  // is refused.
  write_all(dir.path() / "names.json", R"({"Sprecher 9":"Alt"})");
  EXPECT_EQ(rename_speaker(dir.path(), "Sprecher 9", "Neu").error(), "Diesen Sprecher gibt es nicht.");
  EXPECT_EQ(rename_speaker(dir.path() / "fehlt", "Sprecher 1", "Neu").error(), "Gibt es nicht.");

  // An unreadable names.json counts as empty; a rename then writes only the new name.
  write_all(dir.path() / "names.json", "kaputt");
  ASSERT_TRUE(rename_speaker(dir.path(), "Sprecher 1", "Anna"));
  EXPECT_EQ(names_text(), R"({"Sprecher 1":"Anna"})");

  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(dir.path() / "names.json.tmp");
  EXPECT_EQ(rename_speaker(dir.path(), "Sprecher 2", "Beat").error(), "Konnte nicht speichern.");
  // The new text goes to names.json.tmp first, so a failed write leaves the old names intact.
  EXPECT_EQ(names_text(), R"({"Sprecher 1":"Anna"})");
}

}  // namespace
}  // namespace palvorin::meetings
