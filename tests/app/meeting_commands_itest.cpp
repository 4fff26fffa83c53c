#include <gtest/gtest.h>

#include "app/meeting_commands.hpp"
#include "archive/device.hpp"
#include "test_support/core_commands.hpp"
#include "test_support/files.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using core::CoreCommands;
using palvorin::testing::read_all;

TEST_F(CoreCommands, RenamingASpeakerAsksTheArchiveForANewUploadAndWakesTheWorker) {
  recording("m", [](records::Meta& m) { m.lines = {{"Sprecher 1", 0, 1, "Hallo"}}; });
  const store::SecretEntry archive_entry(dir.path(), core.install_entry.provider(), "archive");
  archive::Device device;
  device.teamId = "team";
  device.sent = {"m"};
  ASSERT_TRUE(archive::save_team_record(archive_entry, device));

  EXPECT_EQ(rename_speaker_body(core, recordings, "m", "Sprecher 2", "Beat").error(),
            "Diesen Sprecher gibt es nicht.");
  EXPECT_EQ(rename_speaker_body(core, recordings, "m/..", "Sprecher 1", "Anna").error(),
            "Gibt es nicht.");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend,
            std::vector<std::string>{});
  EXPECT_FALSE(worker_woken());

  ASSERT_TRUE(rename_speaker_body(core, recordings, "m", "Sprecher 1", "Anna"));
  EXPECT_EQ(read_all(recordings / "m" / "names.json"), R"({"Sprecher 1":"Anna"})");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend,
            std::vector<std::string>{"m"});
  EXPECT_TRUE(worker_woken());

  const auto downloads = dir.path() / "Downloads";
  fs::create_directories(downloads);
  const auto name = export_meeting_body(recordings, "m", downloads, {});
  ASSERT_TRUE(name);
  EXPECT_NE(read_all(downloads / *name).find("**Anna** (0:00)"), std::string::npos);
  EXPECT_EQ(export_meeting_body(recordings, "m.", downloads, {}).error(), "Gibt es nicht.");
}

TEST_F(CoreCommands, TheRecordingNoticeNamesTheTeamArchiveOnlyForAMember) {
  const std::string local =
      "Kurzer Hinweis: Ich nehme dieses Gespr\u00e4ch mit Orlenta auf, damit ich hinterher ein "
      "Protokoll habe. Gespeichert wird es nur auf meinem Rechner. Ist das f\u00fcr alle in "
      "Ordnung?";
  const std::string team =
      "Kurzer Hinweis: Ich nehme dieses Gespr\u00e4ch mit Orlenta auf, damit ich hinterher ein "
      "Protokoll habe. Transkript und Protokoll liegen verschl\u00fcsselt im Archiv meines Teams, "
      "lesen k\u00f6nnen sie nur ich und mein Team. Ist das f\u00fcr alle in Ordnung?";
  const store::SecretEntry archive_entry(dir.path(), core.install_entry.provider(), "archive");
  EXPECT_EQ(recording_notice_body(core), local);

  // A record that names no team is no membership.
  ASSERT_TRUE(archive::save_team_record(archive_entry, archive::Device{}));
  EXPECT_EQ(recording_notice_body(core), local);

  archive::Device device;
  device.teamId = "team";
  ASSERT_TRUE(archive::save_team_record(archive_entry, device));
  EXPECT_EQ(recording_notice_body(core), team);
}

}  // namespace
}  // namespace palvorin::app
