// The shell's handlers and set-up over a fake shell, tray and autostart.
#include <gtest/gtest.h>

#include "platform/fake/desktop.hpp"
#include "platform/fake/shell.hpp"
#include "platform/fake/tray.hpp"
#include "shell/main_window.hpp"
#include "shell/setup.hpp"
#include "shell/tray_menu.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::shell {
namespace {
using core::FakeCore;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::TrayPicture;
using Strings = std::vector<std::string>;

// Counts the calls instead of checking or installing anything, so a test can tell which of the
// three update routes the shell took.
class ScriptedUpdates final : public UpdateChecks {
 public:
  int window_opens = 0, checks = 0, installs = 0;
  void check_on_window_open() override { ++window_opens; }
  void check_updates() override { ++checks; }
  void install_waiting_update() override { ++installs; }
};

// Joins the fake core with fakes for the desktop. Members are initialised in the order they are
// declared, so shell, layout and updates must stay above app, and autostart above services, which
// are built from them.
struct Desktop : ::testing::Test, core::FakeCore {
  platform::fake::FakeShell shell;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::german();
  ScriptedUpdates updates;
  bool volume_restored = false;
  Strings bar;
  bool meeting_paused = false;
  std::vector<core::MeetingIntent> intents;
  // The hooks write into the fixture's own members, so a test reads what the shell sent from
  // intents and bar. The pause hook reads meeting_paused at the time of the call, so a test can
  // change it after app is built.
  DesktopApp app{core,
                 shell,
                 updates,
                 layout,
                 dir.path(),
                 [this] { volume_restored = true; },
                 TrayHooks{[this](core::MeetingIntent i) { intents.push_back(i); },
                           {},
                           [this](std::string_view a) { bar.emplace_back(a); },
                           [this](const core::ActiveRecording&) { return meeting_paused; }}};
  platform::fake::FakeAutostart autostart;
  // Null until set-up calls the tray factory below; tests use that to see whether set-up got that
  // far.
  std::shared_ptr<platform::fake::FakeTray> tray;
  std::string refuse_tray;
  SetupServices services{autostart,
                         [this](const TraySpec& spec) -> std::expected<std::shared_ptr<platform::Tray>, std::string> {
                           // Any text in refuse_tray makes the factory fail with that text as its
                           // error, before a tray is made.
                           if (!refuse_tray.empty()) return std::unexpected(refuse_tray);
                           // Set-up and the fixture share this one tray, so the tests see each
                           // change the shell makes to it.
                           tray = std::make_shared<platform::fake::FakeTray>(spec.menu, spec.extra);
                           tray->tooltip = spec.tooltip;
                           return tray;
                         },
                         {}};

  Desktop() {
    // The work area is 40 pixels lower than the screen, as with a taskbar at the bottom.
    shell.screens.push_back(platform::Monitor{"a", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
  }
  // Dereferences the lookup, so the window must exist; a test for a missing window asks the shell
  // itself.
  platform::fake::FakeWindow& window(std::string_view label) { return *shell.fake_window(label); }
  // Changes the state only: the tray keeps its old menu until it is refreshed. Whether the meeting
  // is paused is not put into the core state but answered by the hook.
  void set_meeting(bool running, bool paused = false) {
    meeting_paused = paused;
    core.app_state.with([&](core::AppState& s) {
      if (running)
        s.running_meeting = core::RunningMeeting{};
      else
        s.running_meeting.reset();
    });
  }
};

// The expected heights fit the work height divided by the scale, less 80, held between 520 and
// 860.
TEST(MainWindowHeight, WorkAreaLessTheTaskbarWithinLimits) {
  auto monitor = [](int work_height, double scale) {
    // The full screen area stays empty, so the height can come only from the work area and the
    // scale.
    return platform::Monitor{"m", {}, {0, 0, 1920, work_height}, scale, true};
  };
  // 1040 less 80 is 960, cut to the upper limit of 860.
  EXPECT_DOUBLE_EQ(main_window_height(monitor(1040, 1.0)), 860);
  // 1040 / 1.5 is 693.33, and less 80 gives 613.33; the fraction has no exact double, hence the
  // tolerance.
  EXPECT_NEAR(main_window_height(monitor(1040, 1.5)), 613.33, 0.01);
  // 560 less 80 is 480, raised to the lower limit of 520.
  EXPECT_DOUBLE_EQ(main_window_height(monitor(560, 1.0)), 520);
  // 1400 / 2 is 700, less 80 is 620, inside the limits.
  EXPECT_DOUBLE_EQ(main_window_height(monitor(1400, 2.0)), 620);
  // Without a monitor there is nothing to measure, so a fixed height is used.
  EXPECT_DOUBLE_EQ(main_window_height(std::nullopt), 700);
}

TEST_F(Desktop, OpenMainWindowShowsItOnTheTabAndLetsTheUpdatesCheck) {
  // No window yet: nothing to show, but the updates still hear of it.
  open_main_window(app, "einstellungen");
  EXPECT_EQ(updates.window_opens, 1);

  ASSERT_TRUE(shell.create_window(platform::WindowSpec{.label = "main", .visible = false}));
  window("main").iconified = true;
  open_main_window(app, "einstellungen");
  EXPECT_EQ(updates.window_opens, 2);
  EXPECT_EQ(window("main").calls, (Strings{"show", "unminimise", "focus"}));
  // The payload is JSON text, so the tab's name arrives with its quotes.
  EXPECT_EQ(window("main").events, (std::vector<std::pair<std::string, std::string>>{{"tab", "\"einstellungen\""}}));

  // A second start brings the window back without a tab.
  on_second_instance(app, {"palvorin"}, "/");
  EXPECT_EQ(window("main").events.size(), 1u);
  // Three calls for each of the two openings; the one without a window added none.
  EXPECT_EQ(window("main").calls.size(), 6u);
}

TEST_F(Desktop, ClosingMainHidesItAndOtherWindowsClose) {
  shell.set_close_handler(&on_close_request);
  ASSERT_TRUE(shell.create_window(platform::WindowSpec{.label = "main"}));
  ASSERT_TRUE(shell.create_window(platform::WindowSpec{.label = "other"}));
  // True means the close was held back and the window lives on, hidden; false lets it go.
  EXPECT_TRUE(shell.request_close("main"));
  EXPECT_FALSE(window("main").shown);
  EXPECT_FALSE(shell.request_close("other"));
  EXPECT_EQ(shell.window("other"), nullptr);
}

TEST_F(Desktop, RunEvents) {
  EXPECT_TRUE(on_run_event(app, RunEvent::ExitRequested, std::nullopt));  // stays in the tray
  EXPECT_FALSE(on_run_event(app, RunEvent::ExitRequested, 0));
  // Neither exit request may restore the volume; only the Exit event that follows does.
  EXPECT_FALSE(volume_restored);
  EXPECT_FALSE(on_run_event(app, RunEvent::Exit, 0));
  EXPECT_TRUE(volume_restored);
}

// The steps build on each other: each starts from the state the one before left, and the last
// leaves a dictation running for the quit at the end.
TEST_F(Desktop, TrayFollowsTheRecordingState) {
  ASSERT_TRUE(setup_app(app, services, false));
  const Strings idle_menu{"Diktieren: Strg+Alt+Leertaste", "-", "Meeting aufnehmen", "Aufnahme-Hinweis kopieren",
                          "Meetings \u2026", "-", "Einstellungen \u2026", "Verlauf \u2026", "-",
                          "Nach Updates suchen \u2026", "Orlenta beenden"};
  EXPECT_EQ(tray->menu_labels(), idle_menu);
  // The first row only tells the shortcut, so it cannot be clicked.
  EXPECT_FALSE(tray->items.at("hotkey").enabled);

  struct Step {
    const char* what;
    std::function<void()> change;
    Strings menu_from_2;  // the rows from index 2 to 5
    TrayPicture picture;
    const char* tooltip;
  };
  // Shared by the last two steps: a dictation changes the picture and the tooltip but none of
  // these rows.
  const Strings meeting_rows{"Meeting aufnehmen", "Aufnahme-Hinweis kopieren", "Meetings \u2026", "-"};
  const Step steps[] = {
      {"meeting starts",
       [&] { set_meeting(true); },
       {"Meeting pausieren", "Meeting beenden", "Meeting verwerfen \u2026",
        "Aufnahme-Hinweis kopieren"},
       TrayPicture::Recording,
       "Orlenta nimmt auf"},
      {"meeting paused",
       [&] { set_meeting(true, true); },
       {"Meeting fortsetzen", "Meeting beenden", "Meeting verwerfen \u2026",
        "Aufnahme-Hinweis kopieren"},
       TrayPicture::Idle,
       "Orlenta"},
      {"meeting ends", [&] { set_meeting(false); }, meeting_rows, TrayPicture::Idle, "Orlenta"},
      {"dictation records",
       [&] {
         core.app_state.with([](core::AppState& s) {
           s.dictation_phase = core::DictationPhase::Recording;
           s.running_dictation = core::ActiveRecording{};
         });
       },
       meeting_rows, TrayPicture::Recording, "Orlenta nimmt auf"},
  };
  for (const auto& step : steps) {
    step.change();
    shell::refresh_tray(app);
    const Strings labels = tray->menu_labels();
    // The end is exclusive, so this copies the four rows 2, 3, 4 and 5.
    EXPECT_EQ(Strings(labels.begin() + 2, labels.begin() + 6), step.menu_from_2) << step.what;
    EXPECT_EQ(tray->picture, step.picture) << step.what;
    EXPECT_EQ(tray->tooltip, step.tooltip) << step.what;
    // The same item id serves pausing and resuming. While the meeting is paused it must send
    // "resume", and bar holding just that one entry shows that the refreshes sent nothing.
    if (std::string_view(step.what) == "meeting paused") {
      on_tray_menu_event(app, "rec_pause");
      EXPECT_EQ(bar, Strings{"resume"});
    }
  }
  // With no meeting running, the two extra rows of the meeting menu are gone again.
  EXPECT_EQ(tray->menu_labels().size(), idle_menu.size());

  // Quit while a dictation records: exit code 0, no update installed.
  shell.exit_code = -1;
  on_tray_menu_event(app, "quit");
  // The -1 set beforehand proves that the 0 was written by the quit item.
  EXPECT_EQ(shell.exit_code, 0);
  EXPECT_EQ(updates.installs, 0);
}

TEST_F(Desktop, TrayItemsOpenTheMainWindowOnTheirTab) {
  ASSERT_TRUE(setup_app(app, services, false));
  // Five ids but three events: the shortcut row and an unknown id do nothing.
  for (const char* id : {"settings", "history", "meetings", "hotkey", "unknown"}) on_tray_menu_event(app, id);
  EXPECT_EQ(window("main").events, (std::vector<std::pair<std::string, std::string>>{
                                       {"tab", "\"einstellungen\""}, {"tab", "\"verlauf\""}, {"tab", "\"meetings\""}}));
  on_tray_menu_event(app, "rec_discard");
  // Discarding is not done straight from the menu; the overlay is asked to have it confirmed
  // first.
  EXPECT_EQ(window("overlay").events, (std::vector<std::pair<std::string, std::string>>{{"overlay-confirm", "null"}}));
  on_tray_menu_event(app, "updates");
  EXPECT_EQ(updates.checks, 1);
  EXPECT_EQ(updates.installs, 0);
  // Quit while a meeting records: no update goes in.
  set_meeting(true);
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(updates.installs, 0);
  set_meeting(false);
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(updates.installs, 1);  // nothing busy: a waiting update is installed
}

TEST_F(Desktop, TheMeetingItemsSendWhatTheyShowWhateverTheStateIsNow) {
  ASSERT_TRUE(setup_app(app, services, false));
  // The menu may still show an item of the state before: it sends its own
  // wish, never a toggle of whatever runs now.
  for (const bool running : {false, true}) {
    set_meeting(running);
    on_tray_menu_event(app, "meeting");
    on_tray_menu_event(app, "rec_finish");
  }
  using enum core::MeetingIntent;
  // One Start and one End from each pass, the same whether a meeting runs or not.
  EXPECT_EQ(intents, (std::vector<core::MeetingIntent>{Start, End, Start, End}));
  EXPECT_TRUE(bar.empty()) << "the end is the meeting's, not the bar's";
}

TEST_F(Desktop, FirstStartShowsBothWindowsAsSpecifiedAndTheMainOne) {
  ASSERT_TRUE(setup_app(app, services, true));
  auto& main = window("main");
  EXPECT_TRUE(main.shown);
  EXPECT_EQ(main.spec.width, 760);
  // The fixture's work height of 1040 gives 960, which the upper limit cuts to 860.
  EXPECT_EQ(main.spec.height, 860);
  auto& overlay = window("overlay");
  EXPECT_FALSE(overlay.shown);
  EXPECT_TRUE(overlay.ignoring_cursor);
  EXPECT_FALSE(overlay.spec.focusable);
  // The marker records that start at login was set up once, so later starts leave the user's
  // choice alone.
  EXPECT_EQ(testing::read_all(dir.path() / "autostart-default"), "1");
  EXPECT_EQ(hotkeys.calls(), Strings{"register control+alt+Space"});
  EXPECT_FALSE(shared.hotkey_problem.copy());
}

TEST_F(Desktop, ReopenMarkerShowsMainOnceAndIsDeleted) {
  testing::write_all(dir.path() / "reopen-window", "");
  ASSERT_TRUE(setup_app(app, services, false));
  EXPECT_TRUE(window("main").shown);
  // Were the marker left behind, every later start would show the window again.
  EXPECT_FALSE(fs::exists(dir.path() / "reopen-window"));
}

TEST_F(Desktop, LaterStartWithAFreeShortcutShowsOnlyTheTray) {
  ASSERT_TRUE(setup_app(app, services, false));
  EXPECT_FALSE(window("main").shown);
  // Not even shown and hidden again: the window exists but was never called.
  EXPECT_TRUE(window("main").calls.empty());
  EXPECT_TRUE(tray);
}

TEST_F(Desktop, TakenShortcutOpensMainOnTheSettings) {
  // Must come before set-up, which is when the shortcut is registered.
  hotkeys.take(*platform::parse_shortcut("Control+Alt+Space"));
  ASSERT_TRUE(setup_app(app, services, false));
  EXPECT_TRUE(window("main").shown);
  EXPECT_EQ(window("main").events, (std::vector<std::pair<std::string, std::string>>{{"tab", "\"einstellungen\""}}));
  EXPECT_EQ(shared.hotkey_problem.copy(),
            "Strg+Alt+Leertaste benutzt schon ein anderes Programm. Bitte ein anderes w\u00e4hlen.");
  // The tray still names the configured shortcut although it could not be registered.
  EXPECT_EQ(tray->menu_labels()[0], "Diktieren: Strg+Alt+Leertaste");
}

TEST_F(Desktop, StartAtLoginIsSwitchedOnOnce) {
  struct Case {
    const char* what;
    bool marker, on, query_fails, enable_fails;
    int enable_calls;
    bool marker_after, on_after;
  };
  const Case cases[] = {
      {"marker kept: stays off", true, false, false, false, 0, true, false},
      {"already on: only the marker", false, true, false, false, 0, true, true},
      {"off: switched on", false, false, false, false, 1, true, true},
      {"query fails: switched on", false, false, true, false, 1, true, true},
      {"switching on fails: no marker", false, false, false, true, 1, false, false},
  };
  for (const auto& c : cases) {
    Desktop* d = this;
    // Each case gets its own shell, so no windows are left over from the case before.
    platform::fake::FakeShell fresh;
    DesktopApp local{d->core, fresh, d->updates, d->layout, d->dir.path(), {}, {}};
    // The data folder is shared by all cases, so the marker of the last one has to go first.
    fs::remove(dir.path() / "autostart-default");
    if (c.marker) testing::write_all(dir.path() / "autostart-default", "1");
    // Also sets the call counter back; services keeps using this same object.
    autostart = {};
    autostart.on = c.on;
    autostart.query_fails = c.query_fails;
    autostart.enable_fails = c.enable_fails;
    ASSERT_TRUE(setup_app(local, services, false)) << c.what;
    EXPECT_EQ(autostart.enable_calls, c.enable_calls) << c.what;
    // A failed attempt leaves no marker, so the next start tries again, yet set-up itself
    // succeeds.
    EXPECT_EQ(fs::exists(dir.path() / "autostart-default"), c.marker_after) << c.what;
    EXPECT_EQ(autostart.on, c.on_after) << c.what;
  }
}

TEST_F(Desktop, AWindowOrTrayThatCannotBeMadeFailsTheSetUp) {
  shell.refuse_window = "overlay";
  EXPECT_EQ(setup_app(app, services, false).error(), "Fenster overlay ließ sich nicht öffnen.");
  // The windows are made before the tray, so the factory was never called.
  EXPECT_FALSE(tray);

  // This shell refuses no window, which leaves the tray as the only cause of the second failure.
  platform::fake::FakeShell fresh;
  DesktopApp local{core, fresh, updates, layout, dir.path(), {}, {}};
  refuse_tray = "kein Infobereich";
  EXPECT_EQ(setup_app(local, services, false).error(), "kein Infobereich");
  EXPECT_TRUE(hotkeys.calls().empty());  // nothing after the tray
}

}  // namespace
}  // namespace palvorin::shell
