/*
 * Works recordings through single queue steps at chosen times and checks the retry time, the
 * message and the state that end up in meta.json. Replies are scripted first, recording() makes
 * the folder, and step() runs one pass on it; time is an argument, so nothing waits. Between steps
 * the state is carried by meta.json and by the fixture's held_back, which takes over when the file
 * cannot be written. Further tests cover recordings that must not be sent and the sum over a range
 * of segments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/segments.hpp"
#include "dictation/queue.hpp"
#include "queue_fixture.hpp"

namespace palvorin::dictation {
namespace {

using fakes::Reply;
using records::RecordingState;
using service::ApiErrorKind;
using palvorin::testing::read_all;

constexpr std::uint64_t kStart = 1'700'000'000'000;

TEST_F(QueueTest, DictationFailuresFollowTheRetryScheduleAndSuccessClearsThem) {
  // The three failures are treated differently: a server error is retried with growing delays, a
  // 404 means the server does not offer this yet, and a 422 rejects the recording itself.
  const Reply broken = Reply::json(500, R"({"message":"Server kaputt."})");
  const Reply gone = Reply::status_only(404);
  const Reply refused = Reply::json(422, R"({"message":"Zu lang."})");
  const Reply done = Reply::json(200, R"({"text":"Hallo Welt"})");
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::uint32_t attempts;
    std::uint64_t delay;  // of the last failure
    std::optional<std::string> error;
    bool failed;
  };
  // Server errors wait 5 s, then 15 s, 300 s after the fourth and 900 s from the fifth on. A 404
  // waits an hour however often it comes. A refusal sets failed, though an attempt and a delay are
  // noted too. Success resets the attempts, the next try and the error, whatever kinds of failure
  // came before.
  const std::vector<Case> cases = {
      {"server error", {broken}, 1, 5000, "Server kaputt. Wird nachgeholt.", false},
      {"second", {broken, broken}, 2, 15000, "Server kaputt. Wird nachgeholt.", false},
      {"fourth", {broken, broken, broken, broken}, 4, 300000, "Server kaputt. Wird nachgeholt.", false},
      {"fifth", {broken, broken, broken, broken, broken}, 5, 900000, "Server kaputt. Wird nachgeholt.", false},
      {"sixth", {broken, broken, broken, broken, broken, broken}, 6, 900000, "Server kaputt. Wird nachgeholt.",
       false},
      {"not offered yet", {gone}, 1, 3600000, "Der Server kann das noch nicht. Wird nachgeholt.", false},
      {"not offered, third", {gone, gone, gone}, 3, 3600000, "Der Server kann das noch nicht. Wird nachgeholt.",
       false},
      {"refused", {refused}, 1, 5000,
       "Der Server nimmt diese Aufnahme nicht an: Zu lang. Die Aufnahme bleibt gespeichert.", true},
      {"success after three failures", {broken, gone, broken, done}, 0, 0, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.script("POST", "/v1/dictate", c.replies);
    // A new id per case gives a new folder and keeps entries in held_back from reaching the next
    // case.
    const auto folder = recording(dictation("d" + std::to_string(n++)), {1.0});
    std::uint64_t now = kStart;
    QueueOutcome outcome;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      // Steps just after the due time. In the second case the first try is at kStart + 1 and
      // fails, the next is due at kStart + 5001 and runs at kStart + 5002, and the final nextTry
      // is 15000 ms after that.
      now = std::max(now, meta_of(folder).nextTry) + 1;
      outcome = step(folder, now);
    }
    const auto meta = meta_of(folder);
    EXPECT_EQ(meta.attempts, c.attempts);
    EXPECT_EQ(meta.nextTry, c.delay == 0 ? 0 : now + c.delay);
    EXPECT_EQ(meta.error, c.error);
    EXPECT_EQ(meta.failed, c.failed);
    if (c.error) {
      EXPECT_FALSE(outcome);
      // Even a refused recording stays Pending; the failed flag is what keeps it from being sent
      // again.
      EXPECT_EQ(meta.state, RecordingState::Pending);
    } else {
      EXPECT_EQ(outcome, QueueProgress::Completed);
      EXPECT_EQ(meta.state, RecordingState::Done);
      EXPECT_EQ(meta.text, "Hallo Welt");
    }
  }
}

TEST_F(QueueTest, ASignedOutInstallationWaitsAnHourWithTheRequestToSignIn) {
  // Replaces the installation stored by SetUp with one that is signed out.
  store(install("mine", std::nullopt, std::string("weg")));
  const auto folder = recording(dictation("d"), {1.0});
  const auto outcome = step(folder, kStart);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ApiErrorKind::Relogin);
  EXPECT_EQ(meta_of(folder).nextTry, kStart + 3600000);
  EXPECT_EQ(meta_of(folder).error, "Bitte melde dich unter „Konto“ erneut an. Danach wird es nachgeholt.");
  // The step fails before anything is sent, so no request reaches the service.
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
}

TEST_F(QueueTest, RecordingsThatNeedNoWorkAreNeitherSentNorRewritten) {
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"x"})")});
  auto failed = dictation("failed");
  failed.failed = true;
  failed.attempts = 2;
  auto done = dictation("done");
  done.state = RecordingState::Done;
  const auto discarded = recording(dictation("discarded"), {1.0});
  testing::write_all(discarded / "discarded", "");
  const auto unreadable = recording(dictation("unreadable"), {1.0});
  testing::write_all(unreadable / "meta.json", "{\"id\": \"unreadable\", kaputt");
  auto still_recording = dictation("recording");
  still_recording.state = RecordingState::Recording;

  struct Case {
    std::filesystem::path folder;
    QueueProgress progress;
  };
  // A finished recording reports Completed, the others Nothing. A folder that does not exist is no
  // error either.
  const std::vector<Case> cases = {{discarded, QueueProgress::Nothing},
                                   {unreadable, QueueProgress::Nothing},
                                   {recording(done, {1.0}), QueueProgress::Completed},
                                   {recording(failed, {1.0}), QueueProgress::Nothing},
                                   {dir.path() / "recordings" / "missing", QueueProgress::Nothing}};
  for (const auto& c : cases) {
    // Compares the raw text, so even a rewrite with equal values but other formatting would show,
    // and a broken meta.json has to stay exactly as it is.
    const std::string before = read_all(c.folder / "meta.json");
    EXPECT_EQ(step(c.folder, kStart), c.progress) << c.folder;
    EXPECT_EQ(read_all(c.folder / "meta.json"), before) << c.folder;
  }
  // A dictation still recording is not sent; its books are kept as usual.
  EXPECT_EQ(step(recording(still_recording, {1.0}), kStart), QueueProgress::Nothing);
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
}

TEST_F(QueueTest, AnUnwritableMetaIsHeldBackByTheScheduleInMemory) {
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Hallo"})")});
  const auto folder = recording(dictation("d"), {1.0});
  const std::string before = read_all(folder / "meta.json");
  // A folder in the place of the temporary file makes every write fail.
  std::filesystem::create_directory(folder / "meta.json.tmp");

  const QueueError unsaved{ApiErrorKind::Temporary, "Konnte nicht speichern."};
  EXPECT_EQ(step(folder, kStart), std::unexpected(unsaved));
  EXPECT_EQ(read_all(folder / "meta.json"), before);
  // The service did answer, but the text could not be saved and is lost, so a later step has to
  // send the recording again.
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 1u);

  // meta.json still says "at once", but the next try waits its 5 s.
  EXPECT_EQ(step(folder, kStart + 4999), QueueProgress::Nothing);
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 1u);
  // Attempts are counted in memory here, since meta.json still shows none; that is how the second
  // failure gets 15 s instead of another 5 s.
  EXPECT_EQ(step(folder, kStart + 5000), std::unexpected(unsaved));
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 2u);
  // The second failure in a row waits 15 s.
  EXPECT_EQ(step(folder, kStart + 5000 + 14999), QueueProgress::Nothing);
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 2u);

  std::filesystem::remove(folder / "meta.json.tmp");
  // Exactly due: 5000 + 15000 ms after kStart. With the obstacle gone the result is written.
  EXPECT_EQ(step(folder, kStart + 20000), QueueProgress::Completed);
  EXPECT_EQ(meta_of(folder).text, "Hallo");
  EXPECT_EQ(meta_of(folder).attempts, 0u);
  // Success also removes the entry in memory, which is kept under the recording id; if it stayed,
  // it could hold back a later step.
  EXPECT_FALSE(held_back.find("d"));
}

TEST(QueueRules, SumInIndexRange) {
  // Pairs of index and seconds, with index 2 missing. The range goes by index and leaves out its
  // end: 1 to 4 adds 2.5 + 1 = 3.5, while 2 to 3 finds nothing, although a third entry exists.
  const std::vector<audio::SegmentEntry> entries = {{0, 35}, {1, 2.5}, {3, 1}};
  EXPECT_EQ(dictation::sum_in_index_range(entries, 0, 0), 0);
  EXPECT_EQ(dictation::sum_in_index_range(entries, 1, 4), 3.5);
  EXPECT_EQ(dictation::sum_in_index_range(entries, 2, 3), 0);
  EXPECT_EQ(dictation::sum_in_index_range(entries, 0, 100), 38.5);
}

}  // namespace
}  // namespace palvorin::dictation
