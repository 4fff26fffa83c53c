/*
 * Drives a dictation from the shortcut through recording to its stop, cancel or limit, with
 * in-memory fakes for the shortcuts, the window and the capture. RunFixture wires them to one
 * DictationRun; start() presses the shortcut, and the tests then call the watch, the stop or the
 * cancel themselves, so each check happens at a known moment of the manual clock. What the run did
 * is read from three places: the shared state, the events pushed to the overlay window and the
 * logs of the peers. The logs keep the calls in order, which several tests depend on.
 */
#include "dictation/dictation_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "audio/segments.hpp"
#include "dictation/fake_bar_peers.hpp"
#include "platform/env.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "platform/fake/shell.hpp"
#include "records/meta.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::dictation {
namespace {

namespace fs = std::filesystem;

// In-memory shortcuts that can run something just before a registration
// takes effect, to stand for a stop that lands at that moment.
class HookedHotkeys final : public platform::Hotkeys {
 public:
  std::expected<void, platform::HotkeyError> register_shortcut(
      const platform::Shortcut& s) override {
    // The exchange empties the hook before it is called, so it runs once and a registration made
    // from within it cannot start it again. It runs before the inner call: a stop in the hook
    // finds no Escape to give back yet.
    if (auto hook = std::exchange(before_register, nullptr)) hook();
    return inner.register_shortcut(s);
  }
  std::expected<void, platform::HotkeyError> unregister_shortcut(
      const platform::Shortcut& s) override {
    return inner.unregister_shortcut(s);
  }
  void set_handler(platform::ShortcutHandler h) override { inner.set_handler(std::move(h)); }
  // Looks at what is registered now instead of counting calls, so a shortcut taken and given back
  // again counts as free.
  bool escape_held() const {
    const auto r = inner.registered();
    return std::ranges::find(r, dictation::escape_shortcut()) != r.end();
  }

  platform::fake::FakeHotkeys inner;
  std::function<void()> before_register;
};

// Writes each step as a line into one log, so a test can compare the order of different calls.
// Only the capture can be made to fail.
class FakeDictationPeers final : public DictationPeers {
 public:
  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const fs::path& folder) override {
    log.push_back("capture");
    captured_folder = folder;
    // Runs after the folder is noted and before the result is chosen, at the moment when the
    // microphone is being opened. Taken out first, so the next start does not run it again.
    if (auto hook = std::exchange(on_capture, nullptr)) hook();
    if (capture_error) return std::unexpected(*capture_error);
    // Success with a null handle: the run sees a capture that opened, without any audio device.
    return std::shared_ptr<audio::CaptureHandle>();
  }
  // A process other than this program, which the start test finds again as front_pid and as
  // started_in_other_app.
  std::optional<std::uint32_t> foreground_process_id() override { return 4242; }
  std::thread collect_context(std::string tone, std::uint64_t number) override {
    log.push_back("context " + tone + " " + std::to_string(number));
    // A default-constructed thread is not joinable, so it can be dropped or replaced without a
    // join.
    return {};
  }
  std::optional<std::string> default_tone(std::string_view setting,
                                          std::string_view kind) override {
    // Joins both arguments, so the result shows what was passed: "auto" and "mail" give
    // "auto/mail".
    return std::string(setting) + "/" + std::string(kind);
  }
  void play_cue(Cue cue) override { log.push_back(name(cue) + " cue"); }
  void start_ducking(std::uint64_t number) override {
    log.push_back("duck " + std::to_string(number));
  }
  void restore_and_cue(Cue cue) override { log.push_back("restore, " + name(cue) + " cue"); }
  void stop_and_delete(core::ActiveRecording recording) override {
    // Looks at the folder at the moment of the call. Checked later, a mark set after the deletion
    // was asked for would look the same as one set before.
    log.push_back(audio::is_discarded(recording.folder) ? "stop and delete marked"
                                                         : "stop and delete unmarked");
  }
  void finish_dictation(FinishedDictation d) override {
    log.push_back("result " + std::to_string(d.number));
    finished = std::move(d);
  }

  // Recognises a cue by the address of its samples, not by their content. A copy of a cue would
  // come out as "?".
  static std::string name(Cue cue) {
    if (cue.data() == audio::start_cue.data()) return "start";
    if (cue.data() == audio::done_cue.data()) return "done";
    if (cue.data() == audio::abort_cue.data()) return "abort";
    return "?";
  }

  std::optional<std::string> capture_error;
  std::function<void()> on_capture;  // runs once, while the capture opens
  fs::path captured_folder;
  // Holds the last result only. A test that needs to know whether this round produced one has to
  // reset it first.
  std::optional<FinishedDictation> finished;
  std::vector<std::string> log;
};

// Creates the overlay window, hidden, before a test runs, so that whatever the run pushes to it is
// collected from the first state on.
struct RunFixture : ::testing::Test {
  RunFixture() {
    window = static_cast<platform::fake::FakeWindow*>(
        *shell.create_window(platform::WindowSpec{.label = std::string(kOverlayWindow),
                                                  .visible = false,
                                                  .focus_on_show = false,
                                                  .focusable = false}));
  }
  std::vector<nlohmann::json> pushed() {
    std::vector<nlohmann::json> out;
    // The event name is left out and the payload parsed. A payload that is not JSON throws, which
    // fails the test.
    for (const auto& [name, payload] : window->events) out.push_back(nlohmann::json::parse(payload));
    return out;
  }
  // Copies the listed fields inside the state's own access call, so tests compare a snapshot. A
  // field not listed here keeps its default in the copy: add it before checking it.
  core::AppState state_copy() {
    return core.app_state.with([](core::AppState& s) {
      core::AppState out;
      out.dictation_phase = s.dictation_phase;
      out.hotkey_phase = s.hotkey_phase;
      out.dictation_number = s.dictation_number;
      out.running_dictation = s.running_dictation;
      out.front_pid = s.front_pid;
      out.started_in_other_app = s.started_in_other_app;
      return out;
    });
  }
  std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    // No recordings directory counts as no folders. A plain file under that name would make the
    // iterator throw.
    if (fs::exists(recordings))
      for (const auto& e : fs::directory_iterator(recordings)) out.push_back(e.path());
    return out;
  }
  void start() {
    // Set to Held first, so that finding Idle after a failed start proves that the run has reset
    // it.
    core.app_state.with([](core::AppState& s) { s.hotkey_phase = core::HotkeyPhase::Held; });
    run.hotkey_dictation(core);
  }

  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The core refers to the services above it, the bar to the core, and the run to the bar and the
  // peers, so each must stay below what it uses.
  testing::TempDir dir;
  service::Runtime runtime{1, 1};
  core::Shared shared;
  HookedHotkeys hotkeys;
  platform::fake::FakeDesktop desktop;
  store::ManualClock clock{1'700'000'000'000};
  store::ManualSleeper sleeper{clock};
  core::Core core{
      shared, core::CoreServices{hotkeys, desktop, clock, sleeper},
      store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
      [&] {
        return service::build_api_client(
            platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:9"}}),
            runtime.blocking_executor());
      },
      records::default_settings()};
  platform::fake::FakeShell shell;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  FakeBarPeers bar_peers;
  BarApp bar{core, shell, layout, bar_peers, runtime.executor()};
  FakeDictationPeers peers;
  fs::path recordings = dir.path() / "recordings";
  DictationRun run{bar, peers, recordings};
  platform::fake::FakeWindow* window = nullptr;
};

// One successful start seen from all sides: state, meta file, Escape, calls and bar. The number
// goes from 6 to 7, and the same 7 must reach the context and the ducking.
TEST_F(RunFixture, StartRecordsIntoANewFolder) {
  core.app_state.with([](core::AppState& s) {
    s.dictation_number = 6;
    s.current_settings.fixups = "Palvorin => Palvorin";
    s.current_settings.tone = "auto";
  });
  start();
  const auto s = state_copy();
  EXPECT_EQ(s.dictation_phase, core::DictationPhase::Recording);
  EXPECT_EQ(s.dictation_number, 7u);
  EXPECT_EQ(s.front_pid, 4242u);
  EXPECT_TRUE(s.started_in_other_app);
  ASSERT_TRUE(s.running_dictation);
  EXPECT_EQ(s.running_dictation->folder, peers.captured_folder);
  const auto meta = records::read_meta(peers.captured_folder);
  ASSERT_TRUE(meta);
  // The id is the folder's name, and further down the bar gets the same id.
  EXPECT_EQ(meta->id, peers.captured_folder.filename().string());
  EXPECT_EQ(meta->kind, records::RecordingKind::Dictation);
  EXPECT_EQ(meta->state, records::RecordingState::Recording);
  // The start value of the manual clock, which nothing has moved. The end time has to stay empty
  // while recording.
  EXPECT_EQ(meta->createdAt, 1'700'000'000'000u);
  EXPECT_FALSE(meta->endedAt);
  EXPECT_EQ(meta->language, "de-CH");
  EXPECT_TRUE(meta->node);
  EXPECT_TRUE(hotkeys.escape_held());
  // The capture opens before anything else is done, and the start cue is played before the volume
  // is lowered.
  EXPECT_EQ(peers.log,
            (std::vector<std::string>{"capture", "context auto 7", "start cue", "duck 7"}));
  const auto states = pushed();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["kind"], "rec");
  EXPECT_EQ(states[0]["id"], meta->id);
  EXPECT_EQ(bar_peers.log, std::vector<std::string>{"tray"});

  // A second press while recording starts nothing.
  peers.log.clear();
  run.hotkey_dictation(core);
  EXPECT_TRUE(peers.log.empty());
  EXPECT_EQ(folders().size(), 1u);
}

// A start that fails or is refused must leave the state as if nothing had begun. The numbers show
// how far it got: a meeting refuses it before it is counted, so 5 stays 5, while the other two
// fail afterwards at 6.
TEST_F(RunFixture, StartsThatFailLeaveNoFolder) {
  struct Case {
    std::string name;
    bool meeting;
    bool disk_full;
    std::optional<std::string> capture_error;
    std::string kind;
    std::string text;
    std::uint64_t number;
  } cases[] = {
      {"meeting", true, false, std::nullopt, "info", "Während des Meetings geht kein Diktat", 5},
      {"microphone", false, false, "Das Mikrofon lässt sich nicht starten.", "error",
       "Das Mikrofon lässt sich nicht starten.", 6},
      {"disk", false, true, std::nullopt, "error", "Kein Speicherplatz für die Aufnahme.", 6},
  };
  for (const auto& c : cases) {
    core.app_state.with([&](core::AppState& s) {
      s.dictation_number = 5;
      if (c.meeting)
        s.running_meeting = core::RunningMeeting{};
      else
        s.running_meeting.reset();
    });
    fs::remove_all(recordings);
    // A plain file where the recordings directory should be makes creating a folder fail, which
    // has the same effect on the run as a full disk.
    if (c.disk_full) std::ofstream(recordings) << "not a folder";
    peers.capture_error = c.capture_error;
    peers.log.clear();
    window->events.clear();
    start();
    const auto s = state_copy();
    EXPECT_EQ(s.dictation_phase, core::DictationPhase::Idle) << c.name;
    EXPECT_EQ(s.hotkey_phase, core::HotkeyPhase::Idle) << c.name;
    EXPECT_EQ(s.dictation_number, c.number) << c.name;
    // Skipped for the disk case, where the path is a file that cannot be listed.
    if (!c.disk_full) {
      EXPECT_TRUE(folders().empty()) << c.name;
    }
    EXPECT_FALSE(hotkeys.escape_held());
    const auto states = pushed();
    ASSERT_EQ(states.size(), 1u) << c.name;
    EXPECT_EQ(states[0]["kind"], c.kind);
    EXPECT_EQ(states[0]["label"], c.text);
    const bool cue = std::ranges::find(peers.log, "abort cue") != peers.log.end();
    // A failed start is heard as well as shown. A refusal because of a meeting is shown without a
    // sound.
    EXPECT_EQ(cue, !c.meeting) << c.name;
    // Clears a file as well as a directory, so the next case does not meet what this one put
    // there.
    fs::remove_all(recordings);
  }
}

// The flag has to be looked at twice. In the first round it is set before the shortcut, and the
// capture is never asked for. In the second it appears while the capture opens, so the start must
// check again afterwards and give the microphone back.
TEST_F(RunFixture, AMeetingBeingStartedKeepsTheMicrophoneFromADictation) {
  // The shortcut while a meeting's start is under way, and a meeting that
  // got under way while the dictation's capture opened.
  for (const bool during_capture : {false, true}) {
    SCOPED_TRACE(during_capture);
    core.app_state.with([&](core::AppState& s) { s.meeting_starting = !during_capture; });
    peers.log.clear();
    window->events.clear();
    if (during_capture)
      peers.on_capture = [&] {
        // Called from within start_capture, so it falls after the first check and before the run
        // gets its handle.
        core.app_state.with([](core::AppState& s) { s.meeting_starting = true; });
      };
    start();
    const auto s = state_copy();
    EXPECT_EQ(s.dictation_phase, core::DictationPhase::Idle);
    EXPECT_EQ(s.hotkey_phase, core::HotkeyPhase::Idle);
    EXPECT_FALSE(s.running_dictation);
    EXPECT_FALSE(hotkeys.escape_held());
    const auto states = pushed();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["label"], "Während des Meetings geht kein Diktat");
    // In the second round the log ends with the deletion: no context is collected, no cue played
    // and no volume lowered for a dictation that does not take place. The folder is not marked as
    // discarded here, unlike after a cancel.
    const std::vector<std::string> expected =
        during_capture ? std::vector<std::string>{"capture", "stop and delete unmarked"}
                       : std::vector<std::string>{};
    EXPECT_EQ(peers.log, expected);
    core.app_state.with([](core::AppState& s) { s.meeting_starting = false; });
  }
}

// Rows come in pairs on both sides of a limit: 889.9 seconds go on and 890 end the recording;
// 299,999 ms of pause go on and 300,000 end it. A capture error ends it at once, here after 3
// seconds, and what was recorded is still handed over.
TEST_F(RunFixture, WatchEndsTheDictationAtItsLimits) {
  struct Case {
    std::string name;
    CaptureView view;
    std::uint64_t paused_for;  // ms the pause lasts before the check
    std::optional<std::string> ends;
  } cases[] = {
      {"889.9 s", {.seconds = 889.9}, 0, std::nullopt},
      {"890 s", {.seconds = 890.0}, 0, "result"},
      {"disk full", {.error = "Die Festplatte ist voll.", .seconds = 3}, 0, "result"},
      {"paused 299,999 ms", {.paused = true}, 299'999, std::nullopt},
      {"paused 300,000 ms", {.paused = true}, 300'000, "by pause"},
  };
  for (const auto& c : cases) {
    // The row before may have left Recording or Finishing behind, and a start while recording does
    // nothing. Idle lets this row begin a dictation of its own.
    core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
    peers.finished.reset();
    bar_peers.view = {};
    start();
    // A watch belongs to one dictation by its number, so each row makes a new one after its start.
    DictationWatch watch{.number = state_copy().dictation_number};
    ASSERT_TRUE(run.watch_once(watch));
    bar_peers.view = c.view;
    // For a paused view this check is what begins the count. Only the time that passes after it
    // belongs to the pause, so the clock is moved on afterwards and a further check made.
    bool goes_on = run.watch_once(watch);
    if (c.paused_for) {
      clock.advance(std::chrono::milliseconds(c.paused_for));
      goes_on = run.watch_once(watch);
    }
    EXPECT_EQ(goes_on, !c.ends) << c.name;
    if (c.ends) {
      ASSERT_TRUE(peers.finished) << c.name;
      // Just the pause limit sets this flag. The length limit and the error end the dictation like
      // an ordinary stop.
      EXPECT_EQ(peers.finished->ended_by_pause, *c.ends == "by pause") << c.name;
      EXPECT_EQ(state_copy().dictation_phase, core::DictationPhase::Finishing);
    }
  }
}

// Escape is given back during a pause and taken again on resuming. The two pauses of 200,000 ms
// add up to 400,000, above the limit of 300,000, and the dictation still goes on because the
// resume between them starts the count afresh.
TEST_F(RunFixture, EscapeIsHeldOnlyWhileRecordingUnpaused) {
  start();
  DictationWatch watch{.number = state_copy().dictation_number};
  ASSERT_TRUE(run.watch_once(watch));
  EXPECT_TRUE(hotkeys.escape_held());
  bar_peers.view.paused = true;
  run.watch_once(watch);
  EXPECT_FALSE(hotkeys.escape_held());
  // A resume within the limit goes on, and a new pause counts anew.
  clock.advance(std::chrono::milliseconds(200'000));
  bar_peers.view.paused = false;
  EXPECT_TRUE(run.watch_once(watch));
  EXPECT_TRUE(hotkeys.escape_held());
  bar_peers.view.paused = true;
  EXPECT_TRUE(run.watch_once(watch));
  clock.advance(std::chrono::milliseconds(200'000));
  EXPECT_TRUE(run.watch_once(watch));
  // The first two entries are from the start and the first check. After that each change writes a
  // pair: the volume is restored on a pause and lowered on a resume, followed by the tray. The
  // last check finds the pause unchanged and adds nothing.
  EXPECT_EQ(bar_peers.log, (std::vector<std::string>{"tray", "tray", "restore volume", "tray",
                                                     "duck", "tray", "restore volume", "tray"}));
  // Stops out of a pause, when Escape is already free: it must stay free, and the watch must
  // report that it has nothing left to follow.
  run.finish_dictation_recording(false);
  EXPECT_FALSE(hotkeys.escape_held());
  EXPECT_FALSE(run.watch_once(watch));
}

// The label names the field only when the text is to be formulated and the kind has a name of its
// own: "mail" gives "Formuliert: Mail …", "other" just "Formuliert …". Without formulating, the
// field does not show at all.
TEST_F(RunFixture, StopShowsWhatIsBeingMadeAndHandsOver) {
  struct Case {
    bool formulate;
    std::string field;
    std::string text;
  } cases[] = {
      {false, "mail", "Schreibt …"},
      {true, "mail", "Formuliert: Mail …"},
      {true, "other", "Formuliert …"},
  };
  for (const auto& c : cases) {
    core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
    start();
    // Set while the recording runs, so the stop has to use the values that hold at that moment.
    core.app_state.with([&](core::AppState& s) {
      s.formulate = c.formulate;
      s.field_kind = c.field;
    });
    peers.log.clear();
    window->events.clear();
    run.finish_dictation_recording(false);
    run.finish_dictation_recording(false);  // a second stop does nothing
    const auto states = pushed();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["kind"], "work");
    EXPECT_EQ(states[0]["label"], c.text);
    ASSERT_TRUE(peers.finished);
    // The peer joins the tone setting and the field kind, so this shows that the stop passed on
    // both.
    EXPECT_EQ(peers.finished->tone, "auto/" + c.field);
    EXPECT_EQ(peers.finished->formulate, c.formulate);
    // The volume is back and the cue played before the result is handed over. A single pair also
    // shows that the second stop neither played nor sent anything.
    EXPECT_EQ(peers.log, (std::vector<std::string>{"restore, done cue", "result " +
                                                   std::to_string(peers.finished->number)}));
    const auto s = state_copy();
    // The phase stays at Finishing after the handover, because the fake peer just stores the
    // result and does not complete it.
    EXPECT_EQ(s.dictation_phase, core::DictationPhase::Finishing);
    EXPECT_FALSE(s.running_dictation);
  }
}

// The mark must be on the folder before the deletion is asked for, which the peer checks as it is
// called. The second cancel finds nothing running and must add nothing to the log.
TEST_F(RunFixture, CancelMarksTheFolderBeforeDeletingIt) {
  start();
  // Set by hand, so that the hidden window further down is the work of the cancel.
  window->shown = true;
  peers.log.clear();
  window->events.clear();
  run.cancel_dictation(core);
  run.cancel_dictation(core);
  EXPECT_EQ(peers.log,
            (std::vector<std::string>{"stop and delete marked", "restore, abort cue"}));
  EXPECT_TRUE(window->events.empty());  // no notice
  EXPECT_FALSE(window->shown);
  EXPECT_FALSE(hotkeys.escape_held());
  const auto s = state_copy();
  EXPECT_EQ(s.dictation_phase, core::DictationPhase::Idle);
  EXPECT_EQ(s.hotkey_phase, core::HotkeyPhase::Idle);
  EXPECT_FALSE(s.running_dictation);
}

// The stop arrives inside the registration: it has no Escape to give back yet, and then the inner
// call registers it all the same. The start therefore has to notice after registering that its
// dictation is over and release the key, or Escape would stay taken from other programs. Both ways
// of stopping are tried.
TEST_F(RunFixture, StopDuringTheStartLeavesEscapeFree) {
  for (bool cancel : {false, true}) {
    core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
    // Set anew in each round, because the hook is used up by the first registration. It refers to
    // the loop variable, which is still alive as start() runs within the same round.
    hotkeys.before_register = [&] {
      if (cancel)
        run.cancel_dictation(core);
      else
        run.finish_dictation_recording(false);
    };
    start();
    EXPECT_FALSE(hotkeys.escape_held()) << cancel;
  }
}

}  // namespace
}  // namespace palvorin::dictation
