/*
 * Drives meeting recordings on disk through queue steps against a fake service, and checks which
 * audio goes out, what lands in meta.json and when the summary is requested. The service tests
 * script replies first, build a folder with recording(), run steps at a chosen time, then compare
 * the logged requests with the meta read back. Progress lives in the folder, so a later step
 * continues from what an earlier one wrote. The MeetingParts tests at the end call due_part and
 * read_levels directly, without a service.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/meeting_job.hpp"
#include "queue_fixture.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {
namespace {

using fakes::Reply;
using records::Line;
using records::RecordingState;

// Milliseconds, like the retry delays that the tests add to it.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Pending stands for a recording that has ended, so a step also takes a last part shorter than ten
// new segments. Tests of a running meeting set the state to Recording themselves.
records::Meta meeting(std::string id) {
  records::Meta meta;
  meta.id = std::move(id);
  meta.kind = records::RecordingKind::Meeting;
  meta.state = RecordingState::Pending;
  meta.language = "de-CH";
  return meta;
}

// The form fields of a logged multipart request by name; the audio part's
// length in samples of its WAV.
std::map<std::string, std::string> fields(const fakes::LoggedRequest& r) {
  std::map<std::string, std::string> out;
  // A body that is not multipart gives an empty map, so the comparison fails instead of the test
  // crashing. The audio length leaves out the 44 bytes of the WAV header and counts two bytes per
  // 16-bit sample.
  for (const auto& p : fakes::multipart_parts(r).value_or(std::vector<fakes::LoggedPart>{}))
    out[p.name] = p.name == "audio" ? std::to_string((p.data.size() - 44) / 2) : p.data;
  return out;
}

// Keeps the order of the log, so index i is the i-th request to that path and can be compared with
// batch i.
std::vector<fakes::LoggedRequest> sent(const fakes::FakeService& fake, const std::string& path) {
  std::vector<fakes::LoggedRequest> out;
  for (const auto& r : fake.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

TEST_F(QueueTest, AMeetingOfTwentyFiveSegmentsIsTranscribedInOverlappingPartsAndSummedUp) {
  // Segments of 1 s, but 9 is 1.5 s and 19 is 0.75 s: part 1 starts at 9 s
  // with 1.5 s of overlap, part 2 at 19.5 s with 0.75 s.
  std::vector<double> seconds(25, 1.0);
  seconds[9] = 1.5;
  seconds[19] = 0.75;
  const auto folder = recording(meeting("m"), seconds);
  // The person at the microphone speaks the first 5 s; then the computer
  // plays the others, which the microphone hears only faintly.
  std::string levels;
  // The braces build a two-character string; with parentheses it would be 90 copies of one
  // character. A frame is a microphone byte and a computer byte for 100 ms: 50 frames cover the
  // first 5 s, and 260 frames reach past the 25.25 s of audio.
  for (int frame = 0; frame < 260; ++frame) levels += frame < 50 ? std::string{90, 5} : std::string{55, 80};
  palvorin::testing::write_all(folder / "levels.bin", levels);

  // Times in a reply count from the start of its own part, and speaker letters hold within that
  // part alone: "A" in the first and in the third reply are different people.
  fake.script("POST", "/v1/meeting/transcribe",
              {Reply::json(200, R"({"segments":[{"speaker":"A","start":0,"end":5,"text":"eins"},
                                                {"speaker":"B","start":5,"end":10.5,"text":"zwei"}]})"),
               Reply::json(200, R"({"segments":[{"speaker":"X","start":0,"end":1.5,"text":"zwei"},
                                                {"speaker":"X","start":1.5,"end":4,"text":"drei"},
                                                {"speaker":"Y","start":4,"end":12,"text":"vier"}]})"),
               Reply::json(200, R"({"segments":[{"speaker":"P","start":0,"end":0.75,"text":"vier"},
                                                {"speaker":"P","start":0.75,"end":3,"text":"fünf"},
                                                {"speaker":"A","start":3,"end":5.75,"text":"sechs"}]})")});
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Planung","summary":"Gut.","decisions":[],"todos":[],
                                   "questions":[],"names":[]})")});

  store::ManualClock clock(kStart);
  int servers = 0;
  // Counts how often the passes ask for a server. The lambda captures locals by reference, so they
  // must outlive the run.
  ServerMaker make_server = [&]() -> std::unique_ptr<service::Server> {
    ++servers;
    return std::make_unique<service::ApiServer>(settings, team_template, dir.path(), client, entry);
  };
  const auto outcome = run(dictation::run_queue_passes(
      folder, make_server, clock, rt.blocking_executor(), &held_back, &transcripts));
  EXPECT_EQ(outcome, QueueProgress::Completed);
  // Four matches the requests of this meeting: three parts and one summary.
  EXPECT_EQ(servers, 4);

  const auto parts = sent(fake, "/v1/meeting/transcribe");
  ASSERT_EQ(parts.size(), 3u);
  // Part 0 is segments 0 to 9, 10.5 s. Part 1 repeats segment 9 and runs to 19: 1.5 + 9 + 0.75 =
  // 11.25 s. Part 2 repeats segment 19 and runs to 24: 0.75 + 5 = 5.75 s. Seconds times 16000 give
  // the samples.
  const std::vector<std::map<std::string, std::string>> expected = {
      {{"audio", std::to_string(10 * 16000 + 8000)}, {"batch", "0"}, {"overlapSeconds", "0.00"}},
      {{"audio", std::to_string(24000 + 9 * 16000 + 12000)}, {"batch", "1"}, {"overlapSeconds", "1.50"}},
      {{"audio", std::to_string(5 * 16000 + 12000)}, {"batch", "2"}, {"overlapSeconds", "0.75"}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = fields(parts[i]);
    // operator[] yields an empty string for a field that was not sent, so a missing field shows up
    // as a mismatch.
    for (const auto& [name, value] : expected[i]) EXPECT_EQ(got[name], value) << "part " << i << " " << name;
    EXPECT_EQ(got["recordingId"], "m");
  }

  const auto meta = meta_of(folder);
  // Counts segments, not seconds or requests; the next part is cut from this number.
  EXPECT_EQ(meta.transcribed, 25u);
  // Lines inside the overlap are dropped but tell who a letter is: X says "zwei" again and so is
  // Sprecher 2, P repeats "vier" and is Sprecher 3. Y and the last A are not heard in an overlap
  // and get new numbers. Times are shifted by the start of the part: "drei" at 1.5 + 9 = 10.5 s,
  // "fünf" at 0.75 + 19.5 = 20.25 s.
  EXPECT_EQ(meta.lines, (std::vector<Line>{{"Sprecher 1", 0, 5, "eins"},
                                           {"Sprecher 2", 5, 10.5, "zwei"},
                                           {"Sprecher 2", 10.5, 13, "drei"},
                                           {"Sprecher 3", 13, 21, "vier"},
                                           {"Sprecher 3", 20.25, 22.5, "fünf"},
                                           {"Sprecher 4", 22.5, 25.25, "sechs"}}));
  EXPECT_EQ(meta.speakers, 4u);
  // Sprecher 1 talks during the 5 s in which the microphone is the louder side.
  EXPECT_EQ(meta.me, "Sprecher 1");
  EXPECT_EQ(meta.state, RecordingState::Done);
  ASSERT_TRUE(meta.summary);
  EXPECT_EQ(meta.summary->title, "Planung");
  EXPECT_FALSE(meta.template_);

  const auto summary = sent(fake, "/v1/meeting/summary");
  ASSERT_EQ(summary.size(), 1u);
  // The user's own lines go out as "Ich", and neighbouring lines of one speaker are joined with a
  // space, as in "zwei drei". Without a template the field is left out.
  EXPECT_EQ(summary[0].body,
            R"({"lang":"de-CH","recordingId":"m","transcript":"Ich: eins\n\nSprecher 2: zwei drei\n\n)"
            R"(Sprecher 3: vier fünf\n\nSprecher 4: sechs"})");
}

TEST_F(QueueTest, AFailedPartLeavesTheTranscriptAsItWasAndIsSentAgain) {
  auto m = meeting("m");
  // Ten of twelve segments are done, so the next part is segment 9 as overlap plus the new
  // segments 10 and 11.
  m.transcribed = 10;
  m.speakers = 1;
  m.lines = {{"Sprecher 1", 0, 10, "eins"}};
  m.me = "Sprecher 1";
  const auto folder = recording(m, std::vector<double>(12, 1.0));
  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(503, R"({"message":"Später."})")});
  // The step returns an expected value, so false means that it ended in an error.
  EXPECT_FALSE(step(folder, kStart));
  auto after = meta_of(folder);
  EXPECT_EQ(after.transcribed, 10u);
  EXPECT_EQ(after.lines, m.lines);
  EXPECT_EQ(after.me, m.me);
  EXPECT_EQ(after.attempts, 1u);

  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"({"segments":[]})")});
  // The first failure waits 5000 ms, and the exact due time is enough. The reply has no lines, yet
  // the two segments count as transcribed; More says that the summary is still to come.
  EXPECT_EQ(step(folder, kStart + 5000), QueueProgress::More);
  const auto parts = sent(fake, "/v1/meeting/transcribe");
  ASSERT_EQ(parts.size(), 2u);
  // The retry is cut from the unchanged count, so it repeats the same audio, batch and overlap.
  EXPECT_EQ(fields(parts[0]), fields(parts[1]));
  EXPECT_EQ(fields(parts[1])["batch"], "1");
  EXPECT_EQ(meta_of(folder).transcribed, 12u);
}

TEST_F(QueueTest, TheEndedMarkerEndsTheMeetingAtItsTimeOrAtTheStepsTime) {
  struct Case {
    std::optional<std::string> marker;
    std::optional<std::uint64_t> ended_at;
  };
  // Spaces, line ends and a leading plus are accepted around the number. Text after it or a minus
  // sign makes the marker unreadable, and the time of the step is used instead. Without a marker
  // the meeting goes on and has no end time.
  const std::vector<Case> cases = {
      {"+1700000000123\n", 1700000000123}, {" \t42\r\n", 42}, {"42 Uhr", kStart}, {"", kStart},
      {"-5", kStart}, {std::nullopt, std::nullopt}};
  // The id names the folder, so a fresh number keeps the cases apart.
  int n = 0;
  for (const auto& c : cases) {
    auto m = meeting("m" + std::to_string(n++));
    m.state = RecordingState::Recording;
    const auto folder = recording(m, {});
    if (c.marker) palvorin::testing::write_all(folder / "ended", *c.marker);
    const auto outcome = step(folder, kStart);
    const auto meta = meta_of(folder);
    EXPECT_EQ(meta.endedAt, c.ended_at) << c.marker.value_or("no marker");
    // Without any segment an ended meeting is done without a protocol.
    EXPECT_EQ(outcome, c.marker ? QueueProgress::Completed : QueueProgress::Nothing);
    EXPECT_EQ(meta.state, c.marker ? RecordingState::Done : RecordingState::Recording);
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

// A template in the meeting's own meta goes before the one in the settings. The name that comes
// back from the server then replaces either in meta.json.
TEST_F(QueueTest, TheProtocolUsesTheMeetingsOwnTemplateBeforeAskingForOne) {
  settings.meetingTemplate = "eigene";
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, R"({"title":"T","template":"vom-server"})")});
  struct Case {
    std::optional<std::string> own;
    std::string sent;
    std::string kept;
  };
  for (const Case& c : std::vector<Case>{{"team-vorlage", R"("template":"team-vorlage")", "vom-server"},
                                         {std::nullopt, R"("template":"eigene")", "vom-server"}}) {
    auto m = meeting("m-" + c.own.value_or("none"));
    m.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
    m.template_ = c.own;
    const auto folder = recording(m, {});
    EXPECT_EQ(step(folder, kStart), QueueProgress::Completed);
    // The log grows over both cases, so back() is the request of the current one.
    EXPECT_NE(sent(fake, "/v1/meeting/summary").back().body.find(c.sent), std::string::npos) << c.sent;
    EXPECT_EQ(meta_of(folder).template_, c.kept);
  }
  // A meeting that has its protocol is done without a new request.
  auto m = meeting("summed-up");
  m.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
  // A default Summary already counts as a protocol; the request count below stays at the two from
  // the loop.
  m.summary = records::Summary{};
  EXPECT_EQ(step(recording(m, {}), kStart), QueueProgress::Completed);
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 2u);
}

TEST(MeetingParts, DueOnlyWithTenNewSegmentsWhileRunning) {
  std::vector<audio::SegmentEntry> entries;
  for (std::uint32_t i = 0; i < 20; ++i) entries.push_back({i, 2.0});
  const std::span<const audio::SegmentEntry> fourteen(entries.data(), 14);
  // Four new segments, 10 to 13, are too few while the meeting runs. With nothing new, as in the
  // next line, there is no part even after the end.
  EXPECT_FALSE(dictation::due_part(fourteen, 10, false));
  EXPECT_FALSE(dictation::due_part(entries, 20, true));
  const auto part = dictation::due_part(entries, 10, false);
  ASSERT_TRUE(part);
  // The part starts one segment before the first new one. Segment 9 gives the 2 s of overlap, the
  // nine segments before it give the offset of 18 s, and end is exclusive.
  EXPECT_EQ(part->start, 9u);
  EXPECT_EQ(part->end, 20u);
  EXPECT_EQ(part->overlap, 2.0);
  EXPECT_EQ(part->offset, 18.0);
  EXPECT_EQ(part->batch, 1u);
  // Once the meeting has ended, the same four segments are enough.
  const auto last = dictation::due_part(fourteen, 10, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end, 14u);
}

TEST(MeetingParts, LevelsAreBytesLessAHundredInPairs) {
  palvorin::testing::TempDir dir;
  EXPECT_TRUE(dictation::read_levels(dir.path()).empty());
  // The list form keeps the zero byte inside the string. The bytes 100 and 0 become 0 and -100, 40
  // and 60 become -60 and -40, and the unpaired 7 is dropped.
  palvorin::testing::write_all(dir.path() / "levels.bin", std::string{100, 0, 40, 60, 7});
  EXPECT_EQ(dictation::read_levels(dir.path()), (std::vector<LevelPair>{{0, -100}, {-60, -40}}));
}

}  // namespace
}  // namespace palvorin::dictation
