/*
 * Runs the retry commands and one processing pass on recordings on disk, with a scripted service
 * answering the requests. Each test writes meta.json files through the fixture, calls a command
 * body, then reads the files back and asks whether the worker was woken. The mark set by
 * mark_processing ties the tests together: while a pass holds it, the retry commands must leave
 * that recording's file as it is.
 */
#include <gtest/gtest.h>

#include "core/core.hpp"
#include "dictation/recording_queue.hpp"
#include "fakes/fake_service.hpp"
#include "meetings/transcripts.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "records/meta.hpp"
#include "test_support/core_commands.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::dictation {
namespace {

namespace fs = std::filesystem;
using core::CoreCommands;
using fakes::Reply;
using palvorin::testing::read_all;

// The meetings side of the meeting steps, as the worker gives it.
const meetings::SpeakerTranscripts transcripts;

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
  // The whole text is kept, so a change to a field that no other check names would show too.
  const std::string done_before = read_all(done / "meta.json");
  const std::string in_work_before = read_all(in_work / "meta.json");
  ASSERT_TRUE(core::mark_processing(core, "in-work"));
  // Besides nextTry in the file, the core keeps a hold under the same id. The command has to drop
  // both.
  core.held_back.hold("waiting", {3, 12345});

  dictation::retry_now_body(core, recordings);

  auto w = records::read_meta(waiting).value();
  EXPECT_EQ(w.nextTry, 0u);
  // Only the due time moves here: the count and the error stay, while retry_recording_body below
  // resets them.
  EXPECT_EQ(w.attempts, 2u);
  EXPECT_EQ(w.error, "Weg. Wird nachgeholt.");
  EXPECT_FALSE(core.held_back.find("waiting"));
  auto r = records::read_meta(rejected).value();
  EXPECT_EQ(r.nextTry, 0u);
  // A rejected recording gets its due time cleared too, but stays rejected.
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(read_all(done / "meta.json"), done_before);
  EXPECT_EQ(read_all(in_work / "meta.json"), in_work_before);
  // mark_processing returns false for an id that is already marked, so false shows that the
  // command did not release a mark it had not set.
  EXPECT_FALSE(core::mark_processing(core, "in-work")) << "the pass's mark must stay";
  EXPECT_TRUE(worker_woken());
}

TEST_F(CoreCommands, RetryNowWithNothingWaitingStillWakesTheWorker) {
  dictation::retry_now_body(core, recordings);
  EXPECT_TRUE(worker_woken());
}

TEST_F(CoreCommands, RetryRecordingClearsTheRejectionUnlessAPassWorksOnIt) {
  const auto rejected = recording("rejected", [](records::Meta& m) {
    m.nextTry = 99;
    m.attempts = 1;
    m.failed = true;
    m.error = "Nein.";
  });
  ASSERT_TRUE(core::mark_processing(core, "rejected"));
  const std::string before = read_all(rejected / "meta.json");
  // The command reports success and wakes the worker even when the mark keeps it from writing.
  EXPECT_TRUE(dictation::retry_recording_body(core, recordings, "rejected"));
  EXPECT_EQ(read_all(rejected / "meta.json"), before);
  core::unmark_processing(core, "rejected");
  EXPECT_TRUE(worker_woken());

  EXPECT_TRUE(dictation::retry_recording_body(core, recordings, "rejected"));
  auto m = records::read_meta(rejected).value();
  EXPECT_FALSE(m.failed);
  EXPECT_EQ(m.attempts, 0u);
  EXPECT_EQ(m.nextTry, 0u);
  EXPECT_FALSE(m.error);
  EXPECT_TRUE(core::mark_processing(core, "rejected")) << "the command's own mark is gone";

  // An id that leads out of the folder and a folder without meta.json give the same error.
  EXPECT_EQ(dictation::retry_recording_body(core, recordings, "../x").error(), "Gibt es nicht.");
  fs::create_directories(recordings / "leer");
  EXPECT_EQ(dictation::retry_recording_body(core, recordings, "leer").error(), "Gibt es nicht.");
}

TEST_F(CoreCommands, ProcessingUsesTheCurrentSettingsAndTheTeamsTemplate) {
  const auto folder = recording("m", [](records::Meta& m) {
    m.kind = records::RecordingKind::Meeting;
    m.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
  });
  // Set after the recording was written, so the name can only reach the request if it is read
  // while processing.
  core.team_meeting_template.with([](auto& t) { t = "team-vorlage"; });
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, R"({"title":"T"})")});
  store::ManualClock clock(1000);
  const auto outcome =
      runtime.block_on(dictation::process_recording(core, folder, clock, &transcripts));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, QueueProgress::Completed);
  // Without this count, the loop below would pass when no summary was asked for.
  ASSERT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);
  for (const auto& r : fake.requests()) {
    if (r.path == "/v1/meeting/summary") {
      EXPECT_NE(r.body.find(R"("template":"team-vorlage")"), std::string::npos);
    }
  }
  EXPECT_EQ(records::read_meta(folder).value().template_, "team-vorlage");
}

}  // namespace
}  // namespace palvorin::dictation
