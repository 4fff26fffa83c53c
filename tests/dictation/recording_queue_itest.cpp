#include <gtest/gtest.h>

#include "app/core.hpp"
#include "app/meeting_commands.hpp"
#include "app/recording_queue.hpp"
#include "archive/device.hpp"
#include "fakes/fake_service.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "records/meta.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using palvorin::testing::read_all;

struct CoreCommands : ::testing::Test {
  testing::TempDir dir;
  service::Runtime runtime{2, 4};
  fakes::FakeService fake;
  Shared shared;
  platform::fake::FakeHotkeys hotkeys;
  platform::fake::FakeDesktop desktop;
  store::SystemClock system_clock;
  store::SystemSleeper system_sleeper;
  Core core{shared, CoreServices{hotkeys, desktop, system_clock, system_sleeper},
            store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
            [&] {
              return service::build_api_client(platform::fixed_env({{"PALVORIN_API", fake.base_url()}}),
                                               runtime.blocking_executor());
            },
            records::default_settings()};
  fs::path recordings = dir.path() / "recordings";

  CoreCommands() {
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
  }

  fs::path recording(const std::string& id, void (*change)(records::Meta&)) {
    records::Meta meta;
    meta.id = id;
    meta.kind = records::RecordingKind::Dictation;
    meta.state = records::RecordingState::Pending;
    meta.createdAt = 1;
    change(meta);
    const auto folder = recordings / id;
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }

  // Whether the worker was woken: a wake-up waits for its next wait.
  bool worker_woken() {
    auto wait = [](std::shared_ptr<service::Notifier> n) -> service::Task<int> {
      co_await n->wait();
      co_return 1;
    };
    auto waiting = service::spawn(runtime.executor(), wait(core.work_notify));
    if (waiting.wait_for(std::chrono::milliseconds(500))) return true;
    // The wait must be over before a later wake-up, or it would take that one.
    waiting.cancel();
    (void)waiting.get();
    return false;
  }
};

TEST_F(CoreCommands, RetryNowMakesWaitingRecordingsDueButLeavesOneInWorkAlone) {
  const auto waiting = recording("waiting", [](records::Meta& m) {
    m.nextTry = 99;
    m.attempts = 2;
    m.error = "Weg. Wird nachgeholt.";
  });
  const auto rejected = recording("rejected", [](records::Meta& m) {
    m.nextTry = 99;
    m.failed = true;
  });
  const auto done = recording("done", [](records::Meta& m) {
    m.nextTry = 99;
    m.state = records::RecordingState::Done;
  });
  const auto in_work = recording("in-work", [](records::Meta& m) { m.nextTry = 99; });
  const std::string done_before = read_all(done / "meta.json");
  const std::string in_work_before = read_all(in_work / "meta.json");
  ASSERT_TRUE(mark_processing(core, "in-work"));
  core.held_back.hold("waiting", {3, 12345});

  retry_now_body(core, recordings);

  auto w = records::read_meta(waiting).value();
  EXPECT_EQ(w.nextTry, 0u);
  EXPECT_EQ(w.attempts, 2u);
  EXPECT_EQ(w.error, "Weg. Wird nachgeholt.");
  EXPECT_FALSE(core.held_back.find("waiting"));
  auto r = records::read_meta(rejected).value();
  EXPECT_EQ(r.nextTry, 0u);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(read_all(done / "meta.json"), done_before);
  EXPECT_EQ(read_all(in_work / "meta.json"), in_work_before);
  EXPECT_FALSE(mark_processing(core, "in-work")) << "the pass's mark must stay";
  EXPECT_TRUE(worker_woken());
}

TEST_F(CoreCommands, RetryNowWithNothingWaitingStillWakesTheWorker) {
  retry_now_body(core, recordings);
  EXPECT_TRUE(worker_woken());
}

TEST_F(CoreCommands, RetryRecordingClearsTheRejectionUnlessAPassWorksOnIt) {
  const auto rejected = recording("rejected", [](records::Meta& m) {
    m.nextTry = 99;
    m.attempts = 1;
    m.failed = true;
    m.error = "Nein.";
  });
  ASSERT_TRUE(mark_processing(core, "rejected"));
  const std::string before = read_all(rejected / "meta.json");
  EXPECT_TRUE(retry_recording_body(core, recordings, "rejected"));
  EXPECT_EQ(read_all(rejected / "meta.json"), before);
  unmark_processing(core, "rejected");
  EXPECT_TRUE(worker_woken());

  EXPECT_TRUE(retry_recording_body(core, recordings, "rejected"));
  auto m = records::read_meta(rejected).value();
  EXPECT_FALSE(m.failed);
  EXPECT_EQ(m.attempts, 0u);
  EXPECT_EQ(m.nextTry, 0u);
  EXPECT_FALSE(m.error);
  EXPECT_TRUE(mark_processing(core, "rejected")) << "the command's own mark is gone";

  EXPECT_EQ(retry_recording_body(core, recordings, "../x").error(), "Gibt es nicht.");
  fs::create_directories(recordings / "leer");
  EXPECT_EQ(retry_recording_body(core, recordings, "leer").error(), "Gibt es nicht.");
}

TEST_F(CoreCommands, ProcessingUsesTheCurrentSettingsAndTheTeamsTemplate) {
  const auto folder = recording("m", [](records::Meta& m) {
    m.kind = records::RecordingKind::Meeting;
    m.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
  });
  core.team_meeting_template.with([](auto& t) { t = "team-vorlage"; });
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, R"({"title":"T"})")});
  store::ManualClock clock(1000);
  const auto outcome = runtime.block_on(process_recording(core, folder, clock));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, meetings::QueueProgress::Completed);
  ASSERT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);
  for (const auto& r : fake.requests()) {
    if (r.path == "/v1/meeting/summary") {
      EXPECT_NE(r.body.find(R"("template":"team-vorlage")"), std::string::npos);
    }
  }
  EXPECT_EQ(records::read_meta(folder).value().template_, "team-vorlage");
}

TEST_F(CoreCommands, RenamingASpeakerAsksTheArchiveForANewUploadAndWakesTheWorker) {
  recording("m", [](records::Meta& m) { m.lines = {{"Sprecher 1", 0, 1, "Hallo"}}; });
  const store::SecretEntry archive_entry(dir.path(), core.install_entry.provider(), "archive");
  archive::Device device;
  device.teamId = "team";
  device.sent = {"m"};
  ASSERT_TRUE(archive::save_team_record(archive_entry, device));

  EXPECT_EQ(rename_speaker_body(core, recordings, "m", "Sprecher 2", "Beat").error(),
            "Diesen Sprecher gibt es nicht.");
  EXPECT_EQ(rename_speaker_body(core, recordings, "m/..", "Sprecher 1", "Anna").error(), "Gibt es nicht.");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend, std::vector<std::string>{});
  EXPECT_FALSE(worker_woken());

  ASSERT_TRUE(rename_speaker_body(core, recordings, "m", "Sprecher 1", "Anna"));
  EXPECT_EQ(read_all(recordings / "m" / "names.json"), R"({"Sprecher 1":"Anna"})");
  EXPECT_EQ(archive::read_archive_settings(archive_entry).value().resend, std::vector<std::string>{"m"});
  EXPECT_TRUE(worker_woken());

  const auto downloads = dir.path() / "Downloads";
  fs::create_directories(downloads);
  const auto name = export_meeting_body(recordings, "m", downloads, {});
  ASSERT_TRUE(name);
  EXPECT_NE(read_all(downloads / *name).find("**Anna** (0:00)"), std::string::npos);
  EXPECT_EQ(export_meeting_body(recordings, "m.", downloads, {}).error(), "Gibt es nicht.");
}

}  // namespace
}  // namespace palvorin::app
