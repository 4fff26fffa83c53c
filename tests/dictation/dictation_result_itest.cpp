/*
 * Takes a stopped dictation through to its end and checks what the user is told, what is pasted
 * and what stays on disk. DictationBench lays out a finished recording, its finish() runs the
 * finishing coroutine on the runtime and waits for it, and ScriptedPeers answers the calls made on
 * the way and records them. Replies and peer answers have to be set before finish(), because the
 * run is over when it returns. The paste step and the late notice are tested apart from that, on a
 * fake desktop that can refuse the clipboard or the keystroke.
 */
#include "dictation/dictation_result.hpp"
#include "test_support/core_fixture.hpp"

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "dictation/recording_queue.hpp"
#include "fakes/fake_service.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "records/meta.hpp"
#include "store/record_files.hpp"
#include "test_support/files.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::dictation {
namespace {
using core::FakeCore;
using core::ServiceCore;

namespace fs = std::filesystem;
using fakes::Reply;

// The default equality lets a test compare whole lists, so an extra notice, a lacking one or a
// wrong order fails as well as a wrong text.
struct Notice {
  std::string kind;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// Answers from fields that a test sets beforehand and counts or stores what it was called with.
// The defaults describe a dictation that passes the capture checks and is pasted, so a test
// changes just the step it is about.
class ScriptedPeers final : public ResultPeers {
 public:
  std::expected<CaptureSummary, std::string> capture = CaptureSummary{2.0, 1.5, 0.5f};
  std::expected<Pasted, std::string> paste_result = PasteMark::Pasted;
  std::optional<PasteRequest> pasted;
  std::optional<records::ContextFile> context;
  std::vector<Notice> notices;
  int abort_cues = 0, feature_refreshes = 0, changes = 0, bar_hidden = 0, early_reads = 0;
  // Empty until keep_original is called, so comparing it with a text proves the call as well as
  // its argument.
  std::optional<std::string> kept_original;

  std::expected<CaptureSummary, std::string> stop_capture() override { return capture; }
  std::optional<records::ContextFile> join_context() override { return context; }
  std::expected<Pasted, std::string> paste(const PasteRequest& r) override {
    // Checked inside the call because the order matters: a count looked at after the run could not
    // tell a read before the paste from one after it. The value 1 also rules out a second early
    // read.
    EXPECT_EQ(early_reads, 1) << "the clipboard is read ahead, before the paste";
    pasted = r;
    return paste_result;
  }
  void read_earlier_clipboard() override { ++early_reads; }
  void show_notice(std::string_view kind, std::string text, std::uint64_t no) override {
    // 7 is the number finish() gives the dictation, so a notice carrying another dictation's
    // number fails here.
    EXPECT_EQ(no, 7u);
    notices.push_back({std::string(kind), std::move(text)});
  }
  void play_abort_cue() override { ++abort_cues; }
  void refresh_features() override { ++feature_refreshes; }
  void keep_original(std::uint64_t, std::string original) override { kept_original = original; }
  void hide_bar() override { ++bar_hidden; }
  void changed() override { ++changes; }
};

// One recording as it lies on disk when its capture has ended: the meta still says Recording, one
// segment is written and listed, and the phase is Finishing. Each bench has its own state, so
// tests can expect absolute counts.
struct DictationBench : ServiceCore {
  fs::path folder = dir.path() / "recordings" / "d";
  ScriptedPeers peers;

  DictationBench() {
    records::Meta meta;
    meta.id = "d";
    meta.kind = records::RecordingKind::Dictation;
    meta.state = records::RecordingState::Recording;
    meta.language = "de-CH";
    meta.createdAt = clock.now_millis();
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    // 32,000 samples at 16,000 a second make 2 seconds, which agrees with the "0 2.000" line below
    // and with the 2.0 in the peers' default capture. Change them together.
    testing::write_all(folder / audio::segment_file_name(0),
                       audio::encode_wav_16k(std::vector<float>(32000, 0.25f)));
    testing::write_all(folder / "segments.txt", "0 2.000\n");
    // Set by hand so that the check for Idle at the end of finish() proves a change made by the
    // run and not just the starting value.
    core.app_state.with(
        [](core::AppState& s) { s.dictation_phase = core::DictationPhase::Finishing; });
  }

  // Gives the body of the first dictation request. Without one it is empty, so a search for a
  // header or a word in it fails as an ordinary expectation.
  std::string sent_body() const {
    for (const auto& r : fake.requests())
      if (r.path == "/v1/dictate") return r.body;
    return "";
  }

  // Overwrites the folder, data directory and number in the argument, so callers fill in the other
  // fields only. A test that wants another folder changes the bench's own field first.
  void finish(FinishedRecording d = {}) {
    d.folder = folder;
    d.data_dir = dir.path();
    d.dictation_number = 7;
    // The coroutine gets everything as parameters, which are kept in its frame, and captures
    // nothing. The two references stay valid because get() below blocks until it has finished. The
    // returned 1 merely gives the assertion a value to test.
    auto run = [](core::Core& c, FinishedRecording d, ResultPeers& p) -> service::Task<int> {
      co_await dictation::finish_dictation(c, std::move(d), p);
      co_return 1;
    };
    ASSERT_TRUE(runtime.spawn(run(core, std::move(d), peers)).get());
    // Expected after each outcome, failures included: a phase left at Finishing would not be ready
    // for the next dictation.
    EXPECT_EQ(core.app_state.with([](core::AppState& s) { return s.dictation_phase; }),
              core::DictationPhase::Idle);
  }
};

// One row of the table below: what the capture and the service give, then what must be seen
// afterwards.
struct OutcomeCase {
  const char* name;
  CaptureSummary capture;
  // Also the expected number of requests: a row with a reply must send exactly one, a row without
  // must send none.
  std::optional<Reply> reply;  // none: the service is never asked
  Notice notice;
  int abort_cues;
  std::uint32_t review_ok;
  // True where the review state must have a time for its last error. The time itself is not
  // compared.
  bool review_error;
  bool folder_kept;
  bool changed;
};

// The first three rows end before the service is asked, and their folder is deleted. In the other
// three it stays, even when the service returns blank text. A silent microphone counts as an error
// in the review state, while a recording that is too short or holds too little speech does not.
TEST(DictationResult, OutcomeTable) {
  // The capture numbers pick the row: 0.4 in the first place is too short. With 2.0 there, {2.0,
  // 0.0, 0.0f} is reported as a microphone without sound, and {2.0, 0.2, 0.5f} as nothing heard.
  const std::vector<OutcomeCase> cases = {
      {"too short", {0.4, 0.4, 0.5f}, std::nullopt, {"info", "Zu kurz"}, 1, 0, false, false, false},
      {"silent microphone",
       {2.0, 0.0, 0.0f},
       std::nullopt,
       {"error", "Kein Ton vom Mikrofon. Ist es erlaubt?"},
       1,
       0,
       true,
       false,
       false},
      {"nothing heard",
       {2.0, 0.2, 0.5f},
       std::nullopt,
       {"info", "Nichts gehört"},
       1,
       0,
       false,
       false,
       false},
      {"service fails",
       {2.0, 1.5, 0.5f},
       Reply::status_only(500),
       {"error", "Gespeichert. Der Text wird nachgeholt."},
       1,
       0,
       true,
       true,
       true},
      {"empty text",
       {2.0, 1.5, 0.5f},
       Reply::json(200, R"({"text":"  "})"),
       {"info", "Nichts verstanden"},
       1,
       0,
       false,
       true,
       false},
      {"rewrite",
       {2.0, 1.5, 0.5f},
       Reply::json(200, R"({"text":"Guten Tag.","original":"guten tag","kind":"rewrite"})"),
       {"rewrite", "Umgeschrieben"},
       0,
       1,
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row: the folder may be gone after a run, and the counters and the
    // review state would otherwise add up.
    DictationBench t;
    t.peers.capture = c.capture;
    if (c.reply) t.fake.script("POST", "/v1/dictate", {*c.reply});
    t.finish();
    EXPECT_EQ(t.peers.notices, std::vector<Notice>{c.notice});
    EXPECT_EQ(t.peers.abort_cues, c.abort_cues);
    EXPECT_EQ(t.fake.count("POST", "/v1/dictate"), c.reply ? 1u : 0u);
    const auto counts = store::load_review_state(t.dir.path());
    EXPECT_EQ(counts.ok, c.review_ok);
    EXPECT_EQ(counts.lastErrorAt != 0, c.review_error);
    EXPECT_EQ(fs::exists(t.folder), c.folder_kept);
    EXPECT_EQ(t.peers.changes, c.changed ? 1 : 0);
    // Of these rows, just the one with status 500 refreshes the features. The test for a reply
    // comes first, since the optional is empty in the rows that send nothing.
    EXPECT_EQ(t.peers.feature_refreshes, c.reply && c.reply->status == 500 ? 1 : 0);
  }
}

// One row: the history setting and the paste's answer go in, and the notices and what is left on
// disk come out.
struct PasteCase {
  const char* name;
  bool history;
  bool ended_by_pause;
  std::expected<Pasted, std::string> paste;
  std::vector<Notice> notices;
  bool folder_kept;
  bool audio_kept;
  std::uint32_t review_ok;
};

// The folder goes only when both hold: history is off and the text was really pasted. With the
// text merely on the clipboard, or the paste failed, it stays even without history. A failed paste
// also leaves the review state's ok count at 0.
TEST(DictationResult, PasteNoticesAndWhatIsKept) {
  // The notice names the keys that came back with the paste result, as the row with
  // "Umschalt+Einfg" shows. After the pause limit the same sentence follows the one about the
  // pause.
  const std::string on_clipboard = "Text in der Zwischenablage, Strg+V fügt ein";
  const std::vector<PasteCase> cases = {
      {"pasted, history on", true, false, PasteMark::Pasted, {}, true, false, 1},
      {"pasted, history off", false, false, PasteMark::Pasted, {}, false, false, 1},
      {"clipboard, history off",
       false,
       false,
       PasteMark::OnClipboard,
       {{"info", on_clipboard}},
       true,
       false,
       1},
      {"clipboard, terminal of the xterm family",
       false,
       false,
       Pasted(PasteMark::OnClipboard, "Umschalt+Einfg"),
       {{"info", "Text in der Zwischenablage, Umschalt+Einfg fügt ein"}},
       true,
       false,
       1},
      {"pause limit",
       true,
       true,
       PasteMark::OnClipboard,
       {{"info", "Nach 5 Minuten Pause beendet. " + on_clipboard}},
       true,
       false,
       1},
      {"paste fails, history on",
       true,
       false,
       std::unexpected("X"),
       {{"error", "Einfügen ging nicht. Der Text steht im Verlauf."}},
       true,
       false,
       0},
      {"paste fails, history off",
       false,
       false,
       std::unexpected("X"),
       {{"error", "Einfügen ging nicht."}},
       true,
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationBench t;
    t.core.app_state.with([&](core::AppState& s) { s.current_settings.history = c.history; });
    t.fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Hallo Welt"})")});
    t.peers.paste_result = c.paste;
    FinishedRecording d;
    d.ended_by_pause = c.ended_by_pause;
    t.finish(d);
    EXPECT_EQ(t.peers.notices, c.notices);
    // The bar is hidden directly only when there is nothing to say. A notice takes the place of
    // that call.
    EXPECT_EQ(t.peers.bar_hidden, c.notices.empty() ? 1 : 0);
    // Stops the test if no paste was asked for, since the next lines read through the optional.
    ASSERT_TRUE(t.peers.pasted);
    EXPECT_EQ(t.peers.pasted->text, "Hallo Welt");
    EXPECT_EQ(t.peers.pasted->ended_by_pause, c.ended_by_pause);
    EXPECT_EQ(fs::exists(t.folder), c.folder_kept);
    // False in each row, also where the folder stays: the kept folder has lost its segment list. A
    // deleted folder gives the same answer, which is why the folder is checked separately above.
    EXPECT_EQ(fs::exists(t.folder / "segments.txt"), c.audio_kept) << "no days kept: no audio kept";
    // The entry is there even when the paste failed, so the error notice may point the user to the
    // history.
    EXPECT_EQ(store::load_history(t.dir.path()).size(), c.history ? 1u : 0u);
    EXPECT_EQ(store::load_review_state(t.dir.path()).ok, c.review_ok);
    EXPECT_EQ(t.peers.changes, 1);
  }
}

// The reply is a rewrite, as in the last row of the outcome table, but here a context with
// selected text comes along. That alone turns the notice from "Umgeschrieben" into "Ausformuliert"
// and sets the flag in the paste request. The paste is scripted, so the flag is what is checked,
// not the clipboard.
TEST(DictationResult, RewriteWithSelectedMaterialKeepsTheOriginalAndLeavesTheClipboard) {
  DictationBench t;
  t.fake.script(
      "POST", "/v1/dictate",
      {Reply::json(
          200,
          R"({"text":"Sehr geehrte Frau Muster","original":"hallo frau muster","kind":"rewrite"})")});
  t.peers.context = records::ContextFile{"mail", "Liebe Grüsse", true, "formal"};
  t.finish();
  EXPECT_EQ(t.peers.notices, (std::vector<Notice>{{"rewrite", "Ausformuliert"}}));
  EXPECT_EQ(t.peers.kept_original, "hallo frau muster");
  ASSERT_TRUE(t.peers.pasted);
  EXPECT_TRUE(t.peers.pasted->rewritten_with_material);
  EXPECT_NE(t.sent_body().find("Liebe Grüsse"), std::string::npos) << "the selection is sent";
}

// join_context gives nothing here, so the tone in the request can only come from the recording's
// own fields. The reply carries no rewrite kind although one was asked for, and the notice says
// so.
TEST(DictationResult, FormulateWithoutContextStillSendsTheDictationsOwnContext) {
  DictationBench t;
  t.fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Wie gesagt"})")});
  FinishedRecording d;
  d.formulate = true;
  d.field_kind = "chat";
  d.tone = "casual";
  t.finish(d);
  EXPECT_EQ(t.peers.notices,
            (std::vector<Notice>{
                {"info", "Ausformulieren ging gerade nicht. Dein Text steht da, wie gesagt."}}));
  EXPECT_NE(t.sent_body().find("casual"), std::string::npos) << "the dictation's own tone is sent";
}

// The meta file is compared as a whole, so even a changed state or a new retry time would fail.
// The user gets the same notice as when the service fails.
TEST(DictationResult, AFailedCaptureKeepsTheFolderUntouchedForTheRepair) {
  DictationBench t;
  t.peers.capture = std::unexpected("Gerät weg");
  const std::string before = testing::read_all(t.folder / "meta.json");
  t.finish();
  EXPECT_EQ(t.peers.notices,
            (std::vector<Notice>{{"error", "Gespeichert. Der Text wird nachgeholt."}}));
  EXPECT_EQ(testing::read_all(t.folder / "meta.json"), before);
  EXPECT_EQ(t.fake.count("POST", "/v1/dictate"), 0u);
}

// A WAV header contains the length of its data, so finding this one in a request shows that the
// upload announces that many samples. The string is built from iterators because the header has
// zero bytes in it, which would cut short a C string.
std::string header_for(std::uint32_t samples) {
  const auto h = audio::wav_header_16k(samples);
  return std::string(h.begin(), h.end());
}

// The disk filled up when the segment's line was to be written, and some
// space came back since: the finished segment is listed now and sent whole,
// not left out of an empty upload.
TEST(DictationResult, AFinishedSegmentMissingFromTheListIsStillSentWhole) {
  DictationBench t;
  testing::SmallDisk disk(256 * 1024);
  SKIP_WITHOUT_SMALL_DISK(disk);
  const fs::path folder = disk.path() / "d";
  fs::create_directories(folder);
  // The segment list is left out on purpose: the copy has a finished segment that no line
  // mentions. Copying has to come before the disk is filled.
  for (const char* name : {"meta.json", "seg-00000.wav"})
    testing::write_all(folder / name, testing::read_all(t.folder / name));
  // finish() reads this field, so the run works on the small disk while its data directory stays
  // in the bench's own.
  t.folder = folder;
  // Leaves 8,192 bytes, room enough for the short line that the run has to add.
  disk.fill_leaving(2 * 4096);
  t.fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Alles da."})")});
  t.finish();
  ASSERT_EQ(t.fake.count("POST", "/v1/dictate"), 1u);
  EXPECT_NE(t.sent_body().find(header_for(32000)), std::string::npos) << "two seconds sent";
}

// While the line cannot be added the recording is not sent at all: it
// waits, and the next pass after the list can be written sends it whole.
TEST(DictationResult, ARecordingThatCannotBeListedWaitsAndIsSentWholeLater) {
  DictationBench t;
  fs::remove(t.folder / "segments.txt");
  // A directory under that name makes opening the file for writing fail whatever the user's rights
  // are, whereas a read-only file could still be written by root.
  fs::create_directory(t.folder / "segments.txt");  // a list that cannot be written
  t.finish();
  EXPECT_EQ(t.fake.count("POST", "/v1/dictate"), 0u);
  EXPECT_EQ(t.peers.notices,
            (std::vector<Notice>{{"error", "Gespeichert. Der Text wird nachgeholt."}}));
  // The meta can still be written, and it must now say that the recording waits: Pending, with the
  // next try later than now.
  auto meta = records::read_meta(t.folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, records::RecordingState::Pending);
  EXPECT_GT(meta->nextTry, t.clock.now_millis());

  // Frees the name, so the next pass can write the list that was refused before.
  fs::remove(t.folder / "segments.txt");
  t.clock.advance(std::chrono::minutes(1));
  t.fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Alles da."})")});
  // The folder is passed by value, so the coroutine has its own path. Core is a reference that
  // lives until get() returns.
  auto pass = [](core::Core& c, fs::path f) -> service::Task<QueueOutcome> {
    co_return co_await process_recording(c, std::move(f), c.clock, nullptr);
  };
  const auto outcome = t.runtime.spawn(pass(t.core, t.folder)).get();
  EXPECT_EQ(outcome, QueueOutcome(QueueProgress::Completed));
  // Still one request in total, counted over both passes: the first must not have sent a part.
  ASSERT_EQ(t.fake.count("POST", "/v1/dictate"), 1u);
  EXPECT_NE(t.sent_body().find(header_for(32000)), std::string::npos) << "two seconds sent";
}

// Where the text goes: pasted into the window in front, or only onto the
// clipboard when the dictation ended by its pause limit, when one of this
// program's windows came to the front of a dictation begun elsewhere, or
// when the paste keystroke could not be sent.
TEST(PasteStep, ChoosesBetweenPasteAndClipboard) {
  struct Case {
    const char* name;
    bool ended_by_pause;
    // None means the dictation began in this program, and then its own window in front is a proper
    // target. With 4242 the same window is not, and the text stays on the clipboard.
    std::optional<std::uint32_t> start_pid;
    bool own_in_front;
    bool refuse_chords;
    PasteMark mark;
    // The default serves the rows that leave it out. Only the terminal row names other keys.
    const char* keys = "Strg+V";
  };
  const Case cases[] = {
      {"pasted into the other program", false, 4242u, false, false, PasteMark::Pasted},
      {"begun in this program", false, std::nullopt, true, false, PasteMark::Pasted},
      {"ended by the pause limit", true, 4242u, false, false, PasteMark::OnClipboard},
      {"own window now in front", false, 4242u, true, false, PasteMark::OnClipboard},
      {"keystroke refused", false, 4242u, false, true, PasteMark::OnClipboard},
      {"terminal of unknown paste", false, 4242u, false, false, PasteMark::OnClipboard,
       "Strg+Umschalt+V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeDesktop desktop;
    platform::ForegroundWindow front;
    front.id = 7;
    front.pid = 4242u;
    // The row is recognised by its name, so this text and the one in the table must stay equal, or
    // the window class is not set.
    if (std::string(c.name) == "terminal of unknown paste") front.window_class = "kitty";
    desktop.front = front;
    // Uses the id of the front window, so the window in front is the program's own.
    if (c.own_in_front) desktop.add_own_window(front.id);
    desktop.refuse_chords = c.refuse_chords;
    // An earlier clipboard text, to tell a clipboard given back from one that still holds the
    // dictation.
    desktop.copy_text("vorher");
    store::ManualClock clock;
    store::ManualSleeper sleeper(clock);
    PasteRequest request;
    request.text = "Hallo Welt";
    request.start_pid = c.start_pid;
    request.ended_by_pause = c.ended_by_pause;
    const auto result = dictation::paste_step(desktop, sleeper, request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->mark, c.mark);
    EXPECT_EQ(result->paste_keys, c.keys);
    const bool pasted = c.mark == PasteMark::Pasted;
    // A refused keystroke must not be recorded either: that row expects none, like the rows that
    // do not try to paste.
    EXPECT_EQ(desktop.chords.size(), pasted ? 1u : 0u);
    // A pasted text gives the clipboard back; one left there stays for Ctrl+V.
    EXPECT_EQ(desktop.clipboard_text(), pasted ? "vorher" : "Hallo Welt");
  }
  // With the clipboard refused as well there is nowhere to put the text, so the step has to return
  // an error. Ending by pause selects the way that needs no keystroke.
  platform::fake::FakeDesktop refused;
  refused.refuse_clipboard = true;
  store::ManualClock clock;
  store::ManualSleeper sleeper(clock);
  PasteRequest request;
  request.text = "x";
  request.ended_by_pause = true;
  EXPECT_FALSE(dictation::paste_step(refused, sleeper, request).has_value());
}

// A dictation completed later without a history entry: its text goes to the
// clipboard, and the notice only when that worked and no dictation runs.
TEST(LateDictationNotice, ClipboardThenNoticeWhenIdle) {
  struct Case {
    const char* name;
    bool refuse_clipboard;
    core::DictationPhase phase;
    bool shown;
  };
  const Case cases[] = {
      {"idle", false, core::DictationPhase::Idle, true},
      {"a dictation records", false, core::DictationPhase::Recording, false},
      {"clipboard refused", true, core::DictationPhase::Idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore t;
    t.desktop.refuse_clipboard = c.refuse_clipboard;
    t.core.app_state.with([&](core::AppState& s) { s.dictation_phase = c.phase; });
    std::vector<std::string> shown;
    // The callback inside holds a reference to the list, which outlives it because the test waits
    // for the coroutine.
    auto run = [](core::Core& core, std::vector<std::string>& shown) -> service::Task<int> {
      co_await dictation::late_dictation_notice(
          core, "Spät", [&shown](std::string text) { shown.push_back(text); });
      co_return 1;
    };
    ASSERT_TRUE(t.runtime.spawn(run(t.core, shown)).get());
    // While another dictation records, the text is still put on the clipboard and just the notice
    // is held back. With the clipboard refused, it stays empty and nothing is shown.
    EXPECT_EQ(t.desktop.clipboard_text(),
              c.refuse_clipboard ? std::nullopt : std::optional<std::string>("Spät"));
    EXPECT_EQ(shown, c.shown ? std::vector<std::string>{"Diktat nachgeholt. Text in der "
                                                        "Zwischenablage, Strg+V fügt ein"}
                             : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace palvorin::dictation
