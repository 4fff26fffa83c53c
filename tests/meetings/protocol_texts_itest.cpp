/*
 * Runs the export over a real folder: the stored record and the names beside it become one
 * Markdown file in the downloads folder, whose path is handed to a callback. The failures come
 * back as texts for the user.
 */
#include <gtest/gtest.h>

#include <string>

#include "meetings/protocol_texts.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::meetings {
namespace {

using palvorin::testing::read_all;
using palvorin::testing::TempDir;
using palvorin::testing::write_all;

TEST(ExportMeeting, WritesTheDocumentWithNamesAndShowsIt) {
  TempDir dir;
  const auto folder = dir.path() / "rec";
  const auto downloads = dir.path() / "Downloads";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(downloads);
  records::Meta meta;
  meta.createdAt = 1741132800000;  // 5 March 2025
  meta.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
  ASSERT_TRUE(records::write_meta(folder, meta));
  write_all(folder / "names.json", R"({"Sprecher 1":"Anna"})");
  // The old file has the same name and more text, so the exact comparison below fails if the
  // export leaves any of its tail behind.
  write_all(downloads / "Orlenta Meeting 05.03.2025.md", "an older export, longer than the new one");

  std::filesystem::path shown;
  const auto name = export_meeting(folder, downloads, [&](const auto& p) { shown = p; });
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "Orlenta Meeting 05.03.2025.md");
  EXPECT_EQ(shown, downloads / *name);
  EXPECT_EQ(read_all(downloads / *name),
            "# Meeting\n\n05.03.2025\n\n## Transkript\n\n\n**Anna** (0:00)  \nHallo\n");

  // A missing downloads folder, a missing recording and a target that cannot be written each have
  // their own text.
  EXPECT_EQ(export_meeting(folder, std::nullopt, {}).error(), "Downloads-Ordner fehlt.");
  EXPECT_EQ(export_meeting(dir.path() / "fehlt", downloads, {}).error(), "Gibt es nicht.");
  EXPECT_EQ(export_meeting(folder, downloads / "kein-ordner", {}).error(), "Konnte nicht speichern.");
}

}  // namespace
}  // namespace palvorin::meetings
