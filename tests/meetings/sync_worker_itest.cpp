/*
 * Drives the worker's cycle over real recording folders on disk, against a scripted fake service
 * and a clock moved by hand, and checks what is sent, stored, deleted and shown. A test writes a
 * recording folder, scripts the replies, runs cycle() and then reads back the meta file, the
 * history and the calls logged by RecordingOutlets. The worker's state is carried from one cycle
 * to the next, so due times and intervals are tested by moving the clock between cycles. Only the
 * rest between cycles and the wait before the interrupted-recording notice are measured in real
 * time.
 */
#include "dictation/recordings_repair.hpp"
#include "meetings/sync_worker.hpp"
#include "test_support/core_fixture.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "archive/protocol_seal.hpp"
#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "fakes/fake_service.hpp"
#include "platform/fake/hotkeys.hpp"
#include "records/meta.hpp"
#include "store/install.hpp"
#include "store/record_files.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::meetings {
namespace {
using core::ServiceCore;

namespace fs = std::filesystem;
using fakes::Reply;

// One logged call to the outlets. Tests compare whole lists of these, so an extra notice, a
// missing one or a swapped order makes them fail.
struct Shown {
  std::string what;  // the notice's kind, "late" or "changed"
  std::string text;
  bool operator==(const Shown&) const = default;
};

// Answers the worker's calls at once and keeps them for the test. The lists have no lock: tests
// read them only after get() on the spawned task has returned, and reading them while a cycle runs
// would be a race.
class RecordingOutlets final : public WorkerOutlets {
 public:
  void show_notice(std::string_view kind, std::string text, std::uint64_t) override {
    shown.push_back({std::string(kind), std::move(text)});
  }
  void late_dictation_notice(std::string text, std::uint64_t) override {
    shown.push_back({"late", std::move(text)});
  }
  void changed() override { shown.push_back({"changed", ""}); }
  // Logs the time the worker passes in, so a test can check both how often and when the account
  // was read.
  service::Task<std::optional<records::Setting>> refresh_account(std::uint64_t now) override {
    account_reads.push_back(now);
    co_return records::Setting{"all", std::nullopt};
  }
  // The value of archive_ok at the moment of the call becomes the run's result, so a test has to
  // set it before the cycle that uploads. The result decides how long the next upload waits.
  service::Task<bool> upload_archive(std::uint64_t now) override {
    archive_runs.push_back(now);
    co_return archive_ok;
  }
  // Returns a reference to the member below, so the outlets must outlive the cycle that uses the
  // seal.
  const ShareSeal& share_seal() override { return seal; }
  archive::ProtocolSeal seal;
  std::vector<Shown> shown;
  std::vector<std::uint64_t> archive_runs;
  bool archive_ok = true;
  std::vector<std::uint64_t> account_reads;
};

struct Worker : ::testing::Test, ServiceCore {
  // Can be built from dir because ServiceCore is a base class, and bases are constructed before
  // the members here.
  fs::path recordings = dir.path() / "recordings";
  RecordingOutlets outlets;
  // Lives as long as the test, not the cycle: the hourly retention and the waits between archive
  // uploads depend on what earlier cycles left here.
  WorkerState state;

  // Writes a complete recording that is ready to send: state Pending, begun 5 s ago, ended 4 s
  // ago, with one segment. Tests that need a meeting or another state start from this folder and
  // rewrite its meta.
  fs::path dictation(const std::string& id) {
    records::Meta meta;
    meta.id = id;
    meta.kind = records::RecordingKind::Dictation;
    meta.state = records::RecordingState::Pending;
    meta.language = "de-CH";
    meta.createdAt = clock.now_millis() - 5000;
    meta.endedAt = clock.now_millis() - 4000;
    const fs::path folder = recordings / id;
    fs::create_directories(folder);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns a path.
    EXPECT_TRUE(records::write_meta(folder, meta));
    // 16000 samples at 16 kHz make 1 s, which is the length segments.txt gives for segment 0. As
    // 16-bit audio they take 32000 bytes, a size the test of the killed dictation counts on.
    testing::write_all(folder / audio::segment_file_name(0),
                       audio::encode_wav_16k(std::vector<float>(16000, 0.25f)));
    testing::write_all(folder / "segments.txt", "0 1.000\n");
    return folder;
  }

  // Runs one worker cycle on the runtime and blocks until it has ended, so the lines after a call
  // see its full result. A failed ASSERT in here leaves only this helper, not the calling test.
  void cycle() {
    // The fixture comes in as a parameter and not as a capture: a coroutine keeps its parameters
    // in its own frame, while captures stay in the lambda object and dangle if that goes first.
    auto one = [](Worker& w) -> service::Task<int> {
      co_await meetings::worker_cycle(w.core, w.recordings, w.dir.path(), w.state, w.outlets);
      co_return 1;
    };
    ASSERT_TRUE(runtime.spawn(one(*this)).get());
  }
};

TEST_F(Worker, DictationFailingTwiceIsSentAtItsNextTryAndLandsInTheHistory) {
  const fs::path folder = dictation("d1");
  fake.script("POST", "/v1/dictate",
              {Reply::status_only(500), Reply::status_only(500),
               Reply::json(200, R"({"text":"Grüezi mitenand"})")});

  cycle();
  // The failed try is recorded in the meta file on disk, so the test takes the next due time from
  // there and does not need to know the length of the wait.
  const auto after_first = records::read_meta(folder).value();
  EXPECT_EQ(after_first.attempts, 1u);
  EXPECT_GT(after_first.nextTry, clock.now_millis());

  // Stops 1 ms short of nextTry. The boundary is inclusive: the cycle here sends nothing, and the
  // one at exactly nextTry sends.
  clock.advance(std::chrono::milliseconds(after_first.nextTry - clock.now_millis() - 1));
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 1u) << "not due 1 ms before its next try";

  clock.advance(std::chrono::milliseconds(1));
  cycle();
  const auto after_second = records::read_meta(folder).value();
  EXPECT_EQ(after_second.attempts, 2u);
  EXPECT_TRUE(store::load_history(dir.path()).empty());

  clock.advance(std::chrono::milliseconds(after_second.nextTry - clock.now_millis()));
  // Drops what the two failed tries logged, so the comparison below covers the successful cycle
  // alone.
  outlets.shown.clear();
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 3u);
  const auto history = store::load_history(dir.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Grüezi mitenand");
  EXPECT_EQ(outlets.shown, (std::vector<Shown>{{"info", "Diktat nachgeholt, es steht im Verlauf"},
                                               {"changed", ""}}));
  EXPECT_FALSE(fs::exists(folder)) << "with no days kept, a done dictation goes in the same cycle";
}

TEST_F(Worker, LateDictationGoesToTheClipboardWithHistoryOffAndInProgressDictationsSilenceNotices) {
  // With the history off the text has no place to be looked up later, so it is handed over through
  // late_dictation_notice. The 7 days keep the folder, which the first test sees removed at once.
  core.app_state.with([](core::AppState& s) {
    s.current_settings.history = false;
    s.current_settings.archiveDays = 7;
  });
  const fs::path folder = dictation("d2");
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Spät"})")});
  cycle();
  EXPECT_TRUE(store::load_history(dir.path()).empty());
  EXPECT_EQ(outlets.shown, (std::vector<Shown>{{"late", "Spät"}, {"changed", ""}}));
  EXPECT_TRUE(fs::exists(folder)) << "kept for 7 days";

  outlets.shown.clear();
  // The folder is still there but its dictation is done, so the second cycle must neither send it
  // again nor report a change.
  cycle();
  EXPECT_TRUE(outlets.shown.empty()) << "a cycle without change is silent";
}

TEST_F(Worker, ARecordingInProcessingIsSkippedAndTakenLater) {
  dictation("busy");
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"x"})")});
  // Two separate conditions are set here: the phase only silences notices, while the mark on
  // "busy" keeps the worker away from the recording. The phase stays Finishing to the end, so the
  // later cycle sends the dictation but shows just "changed".
  core.app_state.with(
      [](core::AppState& s) { s.dictation_phase = core::DictationPhase::Finishing; });
  ASSERT_TRUE(core::mark_processing(core, "busy"));
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
  core::unmark_processing(core, "busy");
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 1u);
  EXPECT_EQ(outlets.shown, (std::vector<Shown>{{"changed", ""}})) << "no notice during a dictation";
}

TEST_F(Worker, AKilledDictationIsRepairedAtStartSentByTheFirstCycleAndAnnounced) {
  const fs::path folder = dictation("killed");
  auto meta = records::read_meta(folder).value();
  // Recreates what a killed program leaves behind: the state still says Recording, no end time is
  // set, and the last segment was never closed.
  meta.state = records::RecordingState::Recording;
  meta.endedAt.reset();
  ASSERT_TRUE(records::write_meta(folder, meta));
  // The header is made for 0 bytes of audio although 32000 follow, so the length has to come from
  // the file itself. 32000 bytes are 1 s of 16-bit sound at 16 kHz.
  const auto h = audio::wav_header_16k(0);
  testing::write_all(folder / audio::segment_file_name(1, true),
                     std::string(h.begin(), h.end()) + std::string(32000, '\x10'));
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Nicht verloren"})")});

  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u) << "a recording in progress is not offered";
  // Repair has to come before the cycle that sends: until it has run, the worker takes the folder
  // for a recording still in progress. It returns the ids it repaired.
  ASSERT_EQ(dictation::repair_recordings(recordings, clock.now_millis()),
            std::vector<std::string>{"killed"});
  // The notice gets outlets of its own, because it runs at the same time as the next cycle and
  // would otherwise write to the same unlocked list. The shared pointer keeps them alive for the
  // task.
  auto shared_outlets = std::make_shared<RecordingOutlets>();
  auto notice = [](std::shared_ptr<WorkerOutlets> o) -> service::Task<int> {
    co_await meetings::interrupted_recording_notice(std::move(o));
    co_return 1;
  };
  // Taken before the spawn, so the measured time can only be longer than the wait itself and the
  // lower bound of 2 s holds on a slow machine too.
  const auto spawned = std::chrono::steady_clock::now();
  auto announced = runtime.spawn(notice(shared_outlets));
  cycle();

  ASSERT_EQ(fake.count("POST", "/v1/dictate"), 1u);
  const auto parts = fakes::multipart_parts(fake.requests().back());
  ASSERT_TRUE(parts);
  // The upload is the part with a file name; the other parts of the form carry none.
  const auto audio = std::find_if(parts->begin(), parts->end(), [](const fakes::LoggedPart& p) {
    return p.file_name.has_value();
  });
  ASSERT_NE(audio, parts->end());
  // One header and twice 32000 bytes: the closed segment and the unclosed one are joined into a
  // single WAV file, not sent with a header each.
  EXPECT_EQ(audio->data.size(), audio::kWavHeaderBytes + 64000) << "both segments sent";
  const auto history = store::load_history(dir.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Nicht verloren");
  ASSERT_TRUE(announced.get());
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::seconds(2))
      << "the notice waits 2 s";
  EXPECT_EQ(shared_outlets->shown,
            (std::vector<Shown>{{"info", "Eine unterbrochene Aufnahme wird nachgeholt"}}));
}

// Puts three recordings into one cycle, of which just one is a meeting in state Pending. The
// account must be read exactly once, at the cycle's own time.
TEST_F(Worker, TheTeamsSettingsAreBroughtUpToDateBeforeAWaitingMeetingOnly) {
  for (const auto& [id, kind, state] :
       {std::tuple{"meeting", records::RecordingKind::Meeting, records::RecordingState::Pending},
        std::tuple{"interrupted", records::RecordingKind::Meeting,
                   records::RecordingState::Recording},
        std::tuple{"dictation", records::RecordingKind::Dictation,
                   records::RecordingState::Pending}}) {
    const fs::path folder = dictation(id);
    auto meta = records::read_meta(folder).value();
    meta.kind = kind;
    meta.state = state;
    ASSERT_TRUE(records::write_meta(folder, meta));
  }
  cycle();
  EXPECT_EQ(outlets.account_reads, std::vector<std::uint64_t>{clock.now_millis()});
}

TEST_F(Worker, RetentionTakesAFinishedMeetingsAudioOnceItIsOldEnough) {
  core.app_state.with([](core::AppState& s) { s.current_settings.archiveDays = 7; });
  const std::uint64_t seven_days = 7 * kDayMillis;
  // The limit is inclusive: at exactly 7 days the audio goes, at 1 ms less it stays. For a meeting
  // only the audio is removed; its meta file remains and records the deletion.
  for (const auto& [id, age] : {std::pair{"old", seven_days}, std::pair{"young", seven_days - 1}}) {
    const fs::path folder = dictation(id);
    auto meta = records::read_meta(folder).value();
    meta.kind = records::RecordingKind::Meeting;
    meta.state = records::RecordingState::Done;
    meta.endedAt = clock.now_millis() - age;
    ASSERT_TRUE(records::write_meta(folder, meta));
  }
  cycle();
  EXPECT_TRUE(records::read_meta(recordings / "old").value().audioDeleted);
  EXPECT_FALSE(fs::exists(recordings / "old" / "segments.txt"));
  EXPECT_FALSE(records::read_meta(recordings / "young").value().audioDeleted);

  // By now "young" has reached 7 days as well, but retention ran 1 ms ago. It is taken only after
  // kRetentionInterval has passed.
  clock.advance(std::chrono::milliseconds(1));
  cycle();
  EXPECT_FALSE(records::read_meta(recordings / "young").value().audioDeleted)
      << "hourly, not every cycle";
  clock.advance(std::chrono::milliseconds(kRetentionInterval));
  cycle();
  EXPECT_TRUE(records::read_meta(recordings / "young").value().audioDeleted);
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
}

TEST_F(Worker, AnEndedMeetingIsTranscribedAndSummedUpAndItsProtocolAnnounced) {
  // Each path gets a single scripted reply although both cases below call it, which gives the 2
  // calls counted at the end.
  fake.script(
      "POST", "/v1/meeting/transcribe",
      {Reply::json(200, R"({"segments":[{"speaker":"A","start":0,"end":1,"text":"Hallo"}]})")});
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Kurz","summary":"","decisions":[],"todos":[],)"
                                R"("questions":[],"names":[]})")});
  // The same meeting is run twice, once with no dictation going on and once during one, where the
  // finished protocol is saved but not announced.
  struct Case {
    const char* id;
    core::DictationPhase dictation;
    std::vector<Shown> shown;
  } cases[] = {
      {"m-quiet",
       core::DictationPhase::Idle,
       {{"info", "Das Meeting-Protokoll ist fertig"}, {"changed", ""}}},
      {"m-dictating", core::DictationPhase::Recording, {{"changed", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path folder = dictation(c.id);
    auto meta = records::read_meta(folder).value();
    meta.kind = records::RecordingKind::Meeting;
    meta.state = records::RecordingState::Recording;
    meta.endedAt.reset();
    ASSERT_TRUE(records::write_meta(folder, meta));
    // Still recording with one segment: nothing is due yet.
    cycle();
    EXPECT_EQ(records::read_meta(folder)->state, records::RecordingState::Recording);
    // The file "ended" holds the end time in milliseconds. It is what closes the meeting: the next
    // cycle copies the time into endedAt and carries the recording from Recording to Done in one
    // go.
    testing::write_all(folder / "ended", std::to_string(clock.now_millis()));
    core.app_state.with([&](core::AppState& s) { s.dictation_phase = c.dictation; });
    outlets.shown.clear();
    cycle();
    const auto done = records::read_meta(folder).value();
    EXPECT_EQ(done.state, records::RecordingState::Done);
    EXPECT_EQ(done.endedAt, clock.now_millis());
    ASSERT_TRUE(done.summary);
    EXPECT_EQ(done.summary->title, "Kurz");
    EXPECT_EQ(outlets.shown, c.shown);
    // Both cases share one core, so the phase is put back before the next one starts.
    core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
  }
  EXPECT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 2u);
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 2u);
}

TEST_F(Worker, RetentionMarksAudioDeletedOnlyOnceItIsGone) {
  core.app_state.with([](core::AppState& s) { s.current_settings.archiveDays = 1; });
  const fs::path folder = dictation("stuck");
  auto meta = records::read_meta(folder).value();
  meta.kind = records::RecordingKind::Meeting;
  meta.state = records::RecordingState::Done;
  meta.endedAt = clock.now_millis() - 2 * kDayMillis;
  ASSERT_TRUE(records::write_meta(folder, meta));
  // An entry that cannot be removed, whoever runs the test.
  fs::create_directories(folder / "seg-00001.wav" / "inner");
  cycle();
  // The flag stays false while something is left over, and that is what lets the next retention
  // run try again. Set too early, it would leave the remaining audio on disk for good.
  EXPECT_FALSE(records::read_meta(folder).value().audioDeleted);
  EXPECT_FALSE(fs::exists(folder / "segments.txt")) << "what could go, went";

  fs::remove_all(folder / "seg-00001.wav");
  clock.advance(std::chrono::milliseconds(kRetentionInterval + 1));
  cycle();
  EXPECT_TRUE(records::read_meta(folder).value().audioDeleted);
}

// The worker's protocol shares: finished calendar meetings with attendees.
struct WorkerShares : Worker {
  WorkerShares() {
    EXPECT_TRUE(store::save_install(core.install_entry, {"i", "t", fake.base_url(), "ich@firma.ch",
                                                         std::nullopt, std::nullopt, false}));
  }
  // Writes a meeting that is already Done and summed up, so the cycle has nothing to transcribe
  // and the shares can be watched alone. No audio is written.
  fs::path meeting(const std::string& id, std::uint64_t ended_ago,
                   std::vector<records::Attendee> attendees) {
    const fs::path folder = recordings / id;
    fs::create_directories(folder);
    records::Meta meta;
    meta.id = id;
    meta.kind = records::RecordingKind::Meeting;
    meta.state = records::RecordingState::Done;
    meta.createdAt = clock.now_millis() - ended_ago - 1000;
    meta.endedAt = clock.now_millis() - ended_ago;
    meta.summary.emplace().title = "Weekly";
    meta.event = records::Event{"Weekly", std::move(attendees)};
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }
  void advance(std::uint64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
};

constexpr std::uint64_t kHour = 3600000;

TEST_F(WorkerShares, ARecentCalendarMeetingIsSharedTenMinutesLaterOnceAndItsKeyExpires) {
  // 71 h lies inside the limit and 72 h already outside. The first attendee is the signed-in
  // account in other letter case and is dropped; Bea's address is stored in lower case.
  const fs::path recent = meeting(
      "recent", 71 * kHour, {{"Ich", "Ich@Firma.ch"}, {"Bea", "Bea@firma.ch"}, {"C", "c@x.ch"}});
  const fs::path old = meeting("old", 72 * kHour, {{"Bea", "bea@firma.ch"}});
  const fs::path alone = meeting("alone", kHour, {{"Ich", "ich@firma.ch"}});
  const std::uint64_t start = clock.now_millis();
  fake.script("POST", "/v1/protocol",
              {Reply::json(200, R"({"waiting":[],"total":2,"expiresAt":)" +
                                    std::to_string(start + 2 * kHour) + "}")});

  cycle();
  const auto made = load_shares(recent);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->auto_made);
  EXPECT_EQ(made->pending, (std::vector<std::string>{"bea@firma.ch", "c@x.ch"}));
  EXPECT_EQ(made->due, start + kAutoShareDelay);
  EXPECT_EQ(made->key.size(), 43u);
  EXPECT_FALSE(fs::exists(old / "share.json")) << "72 h are too old";
  const auto empty = load_shares(alone);
  ASSERT_TRUE(empty) << "made without recipients, so it is never made again";
  EXPECT_TRUE(empty->pending.empty() && empty->key.empty());
  // Two shares are made in this cycle, yet the account is read once.
  EXPECT_EQ(outlets.account_reads, std::vector<std::uint64_t>{start});
  EXPECT_EQ(outlets.shown.back().what, "changed");

  advance(kAutoShareDelay - 1);
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 0u);
  // A whole check interval and not 1 ms, since the shares were looked at in the cycle just before.
  // The step also carries the clock past the due time, and the second one shows that nothing is
  // sent twice.
  advance(kShareCheckInterval);
  cycle();
  advance(kShareCheckInterval);
  cycle();
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 1u) << "delivered once";
  EXPECT_EQ(load_shares(recent)->sent, (std::vector<std::string>{"bea@firma.ch", "c@x.ch"}));
  EXPECT_EQ(load_shares(alone), empty);
  EXPECT_EQ(outlets.account_reads.size(), 1u) << "every meeting has its share now";

  // The service answered with an expiry of start plus 2 h, which this step passes. Only the key is
  // expected to go.
  advance(2 * kHour);
  cycle();
  EXPECT_EQ(load_shares(recent)->key, "") << "the service no longer keeps the protocol";
}

TEST_F(WorkerShares, NobodySignedInSendsNothingAndABrokenKeyFailsItsShare) {
  const fs::path folder = meeting("m", kHour, {{"Bea", "bea@firma.ch"}});
  // The share is written before the first cycle, so the worker finds one and does not make its
  // own. Its expiry of 1 is long past, but while nobody is signed in even that leaves it
  // untouched.
  records::Share share;
  share.key = "kaputt";
  share.pending = {"bea@firma.ch"};
  share.expiresAt = 1;
  ASSERT_TRUE(save_shares(folder, share));
  ASSERT_TRUE(store::save_install(core.install_entry, {"i", "t", fake.base_url(), std::nullopt,
                                                       std::nullopt, std::nullopt, false}));
  cycle();
  EXPECT_EQ(load_shares(folder), share) << "nothing pending-related changes, the key stays";
  EXPECT_TRUE(outlets.account_reads.empty());

  ASSERT_TRUE(store::save_install(core.install_entry, {"i", "t", fake.base_url(), "ich@firma.ch",
                                                       std::nullopt, std::nullopt, false}));
  advance(kShareCheckInterval);
  cycle();
  // The key is checked before anything goes out: the share is marked as failed with a text for the
  // user, and no request reaches the service.
  const auto failed = load_shares(folder);
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->error, std::optional<std::string>("Schlüssel fehlt."));
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 0u);
}

// Both wake-ups are sent before any rest begins. They must be remembered, so the first rest ends
// at once, but as one, so the second lasts its full 3 s.
TEST_F(Worker, AWakeUpEndsTheRestAtOnceAndSeveralCountAsOne) {
  auto timed_rest = [&]() {
    const auto start = std::chrono::steady_clock::now();
    auto rest = [](core::Core& c) -> service::Task<int> {
      co_await meetings::rest_until_woken(c, std::chrono::milliseconds(3000));
      co_return 1;
    };
    EXPECT_TRUE(runtime.spawn(rest(core)).get());
    return std::chrono::steady_clock::now() - start;
  };
  core.work_notify->notify();
  core.work_notify->notify();
  EXPECT_LT(timed_rest(), std::chrono::milliseconds(1000));
  EXPECT_GE(timed_rest(), std::chrono::milliseconds(3000)) << "two wake-ups end one rest";
}

TEST_F(Worker, ArchiveUploadRunsFirstThenAMinuteAfterSuccessAQuarterHourAfterFailureAndOnChanges) {
  using std::chrono::milliseconds;
  const std::uint64_t t0 = clock.now_millis();
  cycle();
  EXPECT_EQ(outlets.archive_runs, (std::vector<std::uint64_t>{t0})) << "the first cycle uploads";

  clock.advance(milliseconds(59999));
  cycle();
  EXPECT_EQ(outlets.archive_runs.size(), 1u);
  clock.advance(milliseconds(1));
  // Set before the cycle, so that the upload at t0 + 60000 is the one that fails. The next is then
  // due 900000 ms later, at t0 + 960000.
  outlets.archive_ok = false;
  cycle();
  EXPECT_EQ(outlets.archive_runs.back(), t0 + 60000);

  clock.advance(milliseconds(899999));
  cycle();
  EXPECT_EQ(outlets.archive_runs.size(), 2u) << "a failed upload waits 15 minutes";
  outlets.archive_ok = true;
  clock.advance(milliseconds(1));
  cycle();
  EXPECT_EQ(outlets.archive_runs.back(), t0 + 960000);

  // A cycle whose queue changed something uploads at once.
  clock.advance(milliseconds(1000));
  // Only 1 s after a successful upload, far short of the minute. The dictation sent in this cycle
  // is the change that brings the upload forward to t0 + 961000.
  dictation("d-archive");
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Neu"})")});
  cycle();
  EXPECT_EQ(outlets.archive_runs.back(), t0 + 961000);
  EXPECT_EQ(outlets.archive_runs.size(), 4u);
}

}  // namespace
}  // namespace palvorin::meetings
