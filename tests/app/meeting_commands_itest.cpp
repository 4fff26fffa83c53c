/*
 * Calls the functions behind the meeting and recording commands directly, on real folders and
 * against a fake service. The CoreCommands fixture supplies the core, the recordings folder, the
 * service and an executor. A test first stores what the command will find, such as a recording, a
 * team record or an install, and then compares the returned text with the files, requests and
 * wake-ups left behind. Reads of the team's rule run in the background, so tests wait for them or
 * hold them back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/meeting_commands.hpp"
#include "app/recording_commands.hpp"
#include "archive/device.hpp"
#include "records/install.hpp"
#include "store/install.hpp"
#include "test_support/core_commands.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using core::CoreCommands;
using palvorin::testing::read_all;

TEST_F(CoreCommands, RenamingASpeakerAsksTheArchiveForANewUploadAndWakesTheWorker) {
  recording("m", [](records::Meta& m) { m.lines = {{"Sprecher 1", 0, 1, "Hallo"}}; });
  const store::SecretEntry archive_entry(dir.path(), core.install_entry.provider(), "archive");
  // Listing "m" as sent makes it a recording the archive already has, so that a new name calls for
  // another upload.
  archive::Device device;
  device.teamId = "team";
  device.sent = {"m"};
  ASSERT_TRUE(archive::save_team_record(archive_entry, device));

  // The refused calls come first: an unknown speaker and an id that is a path. The checks after
  // them show that neither queued an upload nor woke the worker, which could not be told apart
  // once a rename has succeeded.
  EXPECT_EQ(rename_speaker_body(core, recordings, "m", "Sprecher 2", "Beat").error(),
            "Diesen Sprecher gibt es nicht.");
  EXPECT_EQ(rename_speaker_body(core, recordings, "m/..", "Sprecher 1", "Anna").error(),
            "Gibt es nicht.");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend,
            std::vector<std::string>{});
  EXPECT_FALSE(worker_woken());

  ASSERT_TRUE(rename_speaker_body(core, recordings, "m", "Sprecher 1", "Anna"));
  // The given name is kept beside the recording under the speaker's label; the lines themselves
  // still say "Sprecher 1".
  EXPECT_EQ(read_all(recordings / "m" / "names.json"), R"({"Sprecher 1":"Anna"})");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend,
            std::vector<std::string>{"m"});
  EXPECT_TRUE(worker_woken());

  const auto downloads = dir.path() / "Downloads";
  fs::create_directories(downloads);
  // The export has to look the name up in names.json, as the stored line does not contain it.
  const auto name = export_meeting_body(recordings, "m", downloads, {});
  ASSERT_TRUE(name);
  EXPECT_NE(read_all(downloads / *name).find("**Anna** (0:00)"), std::string::npos);
  EXPECT_EQ(export_meeting_body(recordings, "m.", downloads, {}).error(), "Gibt es nicht.");
}

TEST_F(CoreCommands, ACopiedMeetingFolderIsAMeetingOfItsOwnUnderItsFoldersName) {
  // The id is written into meta.json, so the copy made below carries the original's id inside a
  // folder with another name.
  const auto original = recording("1000-aaaaaaaa", [](records::Meta& m) {
    m.kind = records::RecordingKind::Meeting;
    m.createdAt = 1000;
  });
  // Restored from a backup beside the original: the file still names it.
  fs::copy(original, recordings / "2000-bbbbbbbb", fs::copy_options::recursive);
  // Sorted, because this test is about which meetings are listed and not about their order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : nlohmann::json::parse(list_meetings_body(recordings)))
      out.push_back(row["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"1000-aaaaaaaa", "2000-bbbbbbbb"}));
  const account::AccountApp app{core, runtime.executor(), [] {}};
  for (const std::string id : {"1000-aaaaaaaa", "2000-bbbbbbbb"})
    EXPECT_EQ(nlohmann::json::parse(get_meeting_body(app, recordings, id).value())["view"]["id"],
              id);

  // If the id in the file counted, deleting the copy would remove the original instead. The next
  // two checks show that the original is still listed and can be opened.
  ASSERT_TRUE(delete_recording_body(core, recordings, "2000-bbbbbbbb"));
  EXPECT_EQ(ids(), std::vector<std::string>{"1000-aaaaaaaa"});
  EXPECT_TRUE(get_meeting_body(app, recordings, "1000-aaaaaaaa"));
  ASSERT_TRUE(delete_recording_body(core, recordings, "1000-aaaaaaaa"));
  EXPECT_EQ(ids(), std::vector<std::string>{});
  // The views started a read of the team's rule; it uses the core.
  EXPECT_TRUE(palvorin::testing::eventually([&] { return !core.team_refresh_running.load(); }));
}

TEST_F(CoreCommands, AStaleTeamRuleIsReadOnceHoweverOftenTheDetailIsAsked) {
  recording("m", [](records::Meta& m) {
    m.kind = records::RecordingKind::Meeting;
    m.state = records::RecordingState::Done;
    m.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
    m.summary.emplace();
    m.summary->title = "Rapport";
    m.event = records::Event{"Rapport", {{"Ich", "ICH@praxis.ch"}, {"Dora", "dora@x.ch"}}};
  });
  ASSERT_TRUE(store::save_install(
      core.install_entry, records::Install{"i", "t", fake.base_url(), "ich@praxis.ch", std::nullopt,
                                           std::nullopt, false}));
  // The reply is held until fake.release(), so all four readings below fall into the time in which
  // the first request is still open.
  fake.script(
      "GET", "/v1/account",
      {fakes::Reply::json(200, R"({"team":{"name":"Praxis","protocol":{"to":"all"}}})").held()});
  // Atomic because the callback runs on the executor while the test's thread reads the count.
  std::atomic<int> changed{0};
  const account::AccountApp app{core, runtime.executor(), [&] { ++changed; }};

  // Never read: every reading goes on without a rule, and one read starts.
  for (int i = 0; i < 4; ++i) {
    const auto view = nlohmann::json::parse(get_meeting_body(app, recordings, "m").value());
    EXPECT_FALSE(view["share"]["canSend"]);
  }
  ASSERT_TRUE(fake.wait_for_count("GET", "/v1/account", 1));
  // Once the first request has arrived, a wrong second one gets 200 ms to show up before they are
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake.count("GET", "/v1/account"), 1u);
  fake.release();
  // Waits up to 2 s (100 times 20 ms) for the callback, which must report the new rule exactly
  // once, although four readings had asked for it.
  for (int i = 0; i < 100 && changed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(changed, 1);

  // The fresh rule is used and asks nothing.
  const auto view = nlohmann::json::parse(get_meeting_body(app, recordings, "m").value());
  EXPECT_TRUE(view["share"]["canSend"]);
  // The attendees are proposed, the user's own address is not.
  EXPECT_EQ(view["share"]["suggestions"], nlohmann::json::array({"dora@x.ch"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake.count("GET", "/v1/account"), 1u);

  // Once stale again, the next reading starts the next read.
  core.team_share_cache.with([](auto& cache) { cache->fetched_at = 1; });
  // With the time of the last read set to 1 the rule counts as old. The view is still returned at
  // once, and the second request is waited for separately.
  ASSERT_TRUE(get_meeting_body(app, recordings, "m"));
  EXPECT_TRUE(fake.wait_for_count("GET", "/v1/account", 2));

  // An id that is a path and one that does not exist get the same answer.
  EXPECT_EQ(get_meeting_body(app, recordings, "x/y").error(), "Gibt es nicht.");
  EXPECT_EQ(get_meeting_body(app, recordings, "fehlt").error(), "Gibt es nicht.");
}

TEST_F(CoreCommands, TheRecordingNoticeNamesTheTeamArchiveOnlyForAMember) {
  // Both texts are written out in full, since people in a call are told this word for word and
  // each must be true of where the recording ends up.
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
  // The same core now gives the other text, so the team record is looked up at each call and not
  // remembered from the first.
  EXPECT_EQ(recording_notice_body(core), team);
}

}  // namespace
}  // namespace palvorin::app
