/*
 * Checks pasting against a desktop held in memory, with a clock that sleeping moves forward, so
 * waits cost no real time and can be compared exactly. The fixture puts an editor window in front
 * and notes the clipboard text at the moment of a V chord, as an application would read it. Tests
 * then change the window, its ownership or the failure switches and look at the chords, the
 * clipboard and the primary selection. Some replace the chord hook, and then the fixture's list of
 * pasted texts stays empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "dictation/paste.hpp"
#include "platform/fake/desktop.hpp"

namespace palvorin::dictation {
namespace {

using platform::ForegroundWindow;
using platform::fake::FakeDesktop;
using Chords = std::vector<FakeDesktop::Chord>;

struct Paste : ::testing::Test {
  store::ManualClock clock;
  // Bound to clock, which therefore has to be declared first.
  store::ManualSleeper sleeper{clock};
  FakeDesktop desktop;
  // What the application in front received with each paste chord.
  std::vector<std::string> pasted;

  void SetUp() override {
    ForegroundWindow w;
    w.id = 9;
    w.pid = 4242;
    w.executable = "/usr/bin/gedit";
    desktop.front = w;
    // Runs while the chord is being sent, before any restoring, so it sees the text that was meant
    // for the application. Other chords, such as undo, are ignored.
    desktop.on_chord = [this](const FakeDesktop::Chord& c) {
      if (c.character == U'v') pasted.push_back(desktop.clipboard_text().value_or("<none>"));
    };
  }
  // The manual clock counts from zero, so this is the sum of the waits so far in the test.
  long elapsed_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch())
            .count());
  }
};

TEST_F(Paste, RestoresThePreviousText) {
  desktop.copy_text("abc");
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true), false);
  EXPECT_EQ(pasted, std::vector<std::string>{"Diktat"});
  EXPECT_EQ(desktop.chords, (Chords{{U'v', false}}));
  EXPECT_EQ(desktop.clipboard_text(), "abc");
  // The full cost of one paste with restoring; the tests on the X desktop build their time limits
  // on the same 460 ms.
  EXPECT_EQ(elapsed_ms(), 460);
}

TEST_F(Paste, KeepsThePastedTextWhenNothingToRestore) {
  const std::pair<const char*, std::function<void(FakeDesktop&)>> cases[] = {
      {"restore off", [](FakeDesktop& d) { d.copy_text("abc"); }},
      {"image before", [](FakeDesktop& d) { d.copy_other(); }},
      {"empty before", [](FakeDesktop&) {}},
  };
  for (const auto& [name, arrange] : cases) {
    arrange(desktop);
    // Restoring is off in the first case alone; the other two ask for it and still expect the
    // dictated text to stay.
    const bool restore = std::string(name) != "restore off";
    EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", restore), false) << name;
    EXPECT_EQ(desktop.clipboard_text(), "Diktat") << name;
  }
}

TEST_F(Paste, LeavesACopyMadeDuringTheWait) {
  desktop.copy_text("abc");
  // Replaces the fixture's hook: the copy happens right at the chord, after the text was put on
  // the clipboard and before the restore would run.
  desktop.on_chord = [this](const FakeDesktop::Chord&) { desktop.copy_text("neu kopiert"); };
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true), false);
  EXPECT_EQ(desktop.clipboard_text(), "neu kopiert");
}

TEST_F(Paste, FailuresAreReported) {
  desktop.copy_text("abc");
  desktop.refuse_chords = true;
  // The chord failed: the text stays for a manual paste, nothing is restored.
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true), true);
  EXPECT_EQ(desktop.clipboard_text(), "Diktat");

  desktop.refuse_chords = false;
  desktop.refuse_clipboard = true;
  // An error, unlike true, means the text did not even reach the clipboard. No chord may follow,
  // since it would paste the old content.
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true),
            std::unexpected(std::string("Zwischenablage nicht erreichbar.")));
  EXPECT_TRUE(desktop.chords.empty());
}

TEST(PasteKeys, TerminalsByProgramOrWindowClass) {
  struct Case {
    const char* executable;
    const char* window_class;
    PasteKeys keys;
  };
  // Either the program or the window class is enough: kitty is recognised behind python3, and
  // UXTerm without a program. None marks terminals that get no keystroke, and a window that
  // matches nothing gets Control+V.
  const Case cases[] = {
      {"/usr/bin/xterm", "XTerm", PasteKeys::ShiftInsert},
      {"", "UXTerm", PasteKeys::ShiftInsert},
      {"/usr/bin/urxvt", "URxvt", PasteKeys::ShiftInsert},
      {"/usr/bin/st", "st-256color", PasteKeys::ControlShiftV},
      {"/usr/bin/xfce4-terminal", "Xfce4-terminal", PasteKeys::ControlShiftV},
      {"/usr/libexec/gnome-terminal-server", "Gnome-terminal", PasteKeys::None},
      {"/usr/bin/python3", "kitty", PasteKeys::None},
      {"", "Eterm", PasteKeys::None},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr", PasteKeys::ControlV},
      {"", "", PasteKeys::ControlV},
  };
  for (const auto& c : cases) {
    ForegroundWindow w;
    w.executable = c.executable;
    w.window_class = c.window_class;
    EXPECT_EQ(paste_keys_of(w), c.keys) << c.executable << " " << c.window_class;
    // A terminal is whatever does not get plain Control+V, so those with None count as well.
    EXPECT_EQ(is_terminal(w), c.keys != PasteKeys::ControlV) << c.executable;
  }
}

TEST_F(Paste, TerminalOfTheClipboardGetsControlShiftV) {
  desktop.copy_text("abc");
  desktop.front->executable = "/usr/bin/xfce4-terminal";
  EXPECT_EQ(paste_text(desktop, sleeper, "ls", true), false);
  // The second field is Shift. Terminals commonly take plain Control+V as input of their own, so
  // the chord needs it.
  EXPECT_EQ(desktop.chords, (Chords{{U'v', true}}));
  EXPECT_EQ(pasted, std::vector<std::string>{"ls"});
  EXPECT_EQ(desktop.clipboard_text(), "abc");
  EXPECT_EQ(paste_chord_label(desktop.foreground_window()), "Strg+Umschalt+V");
}

// Shift+Insert in this family pastes the primary selection, not the clipboard. The text therefore
// goes there, and the clipboard sequence has to stay the same throughout.
TEST_F(Paste, XtermFamilyPastesPrimaryAndGetsItBack) {
  desktop.front->executable = "/usr/bin/xterm";
  desktop.copy_text("abc");
  const auto clipboard = desktop.clipboard_sequence();
  std::vector<std::string> primary_at_paste;
  desktop.on_chord = [&](const FakeDesktop::Chord& c) {
    if (c.character == FakeDesktop::kInsert) primary_at_paste.push_back(*desktop.primary_text());
  };
  // With an earlier selection of another program, and without any.
  for (const auto& before : {std::optional<FakeDesktop::Primary>(FakeDesktop::Primary{"alt", 8}),
                             std::optional<FakeDesktop::Primary>()}) {
    desktop.chords.clear();
    primary_at_paste.clear();
    desktop.primary = before;
    EXPECT_EQ(paste_text(desktop, sleeper, "ls -l", true), false);
    EXPECT_EQ(desktop.chords, (Chords{{FakeDesktop::kInsert, true}}));
    EXPECT_EQ(primary_at_paste, std::vector<std::string>{"ls -l"});
    EXPECT_EQ(desktop.primary_text(),
              before ? std::optional<std::string>(before->text) : std::nullopt);
    EXPECT_EQ(desktop.clipboard_sequence(), clipboard);
  }
  EXPECT_EQ(paste_chord_label(desktop.foreground_window()), "Umschalt+Einfg");
  // A refused keystroke leaves the text on the clipboard too.
  desktop.refuse_chords = true;
  EXPECT_EQ(paste_text(desktop, sleeper, "ls -l", true), true);
  EXPECT_EQ(desktop.clipboard_text(), "ls -l");
}

TEST_F(Paste, UnknownTerminalGetsNoKeystroke) {
  desktop.copy_text("abc");
  // The program is still the editor from SetUp; the class alone turns the window into a terminal.
  desktop.front->window_class = "kitty";
  EXPECT_EQ(paste_text(desktop, sleeper, "ls", true), true);
  EXPECT_TRUE(desktop.chords.empty());
  EXPECT_EQ(desktop.clipboard_text(), "ls");
  // The keystroke is left to the user, and the label names the one to press.
  EXPECT_EQ(paste_chord_label(desktop.foreground_window()), "Strg+Umschalt+V");
}

TEST_F(Paste, EarlierClipboardReadAheadIsUsedWhileCurrent) {
  desktop.copy_text("abc");
  EarlierClipboard earlier;
  earlier.read(desktop);
  // The owner stops answering after the read: the paste needs no read.
  desktop.hang_owner();
  // "abc" can come back only from the earlier read, because the owner no longer answers.
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true, &earlier), false);
  EXPECT_EQ(pasted, std::vector<std::string>{"Diktat"});
  EXPECT_EQ(desktop.clipboard_text(), "abc");

  // A copy after the read is read anew.
  EarlierClipboard stale;
  stale.read(desktop);
  desktop.copy_text("später");
  // The copy made the earlier read outdated, so "später" is read and restored rather than the
  // "abc" it held.
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true, &stale), false);
  EXPECT_EQ(desktop.clipboard_text(), "später");
}

// The answer is true only when dictation began in another program and the front is now an own
// window or nothing at all. An unknown starting process counts as another program, while the
// test's own process id counts as started here.
TEST_F(Paste, OwnWindowInFront) {
  const auto me = static_cast<std::uint32_t>(getpid());
  struct Case {
    bool started_elsewhere;
    std::optional<std::uint32_t> start_pid;
    bool front_known, front_own;
    bool expected;
  };
  const Case cases[] = {
      {false, 4242, true, true, false},  // began in our own window: paste normally
      {true, me, true, true, false},    {true, 4242, true, false, false},
      {true, 4242, true, true, true},   {true, std::nullopt, true, true, true},
      {true, 4242, false, false, true},  // nothing in front
  };
  for (const auto& c : cases) {
    // Ownership lasts from case to case, so it is cleared first. The front window is saved for the
    // same reason, as a case may remove it.
    desktop.remove_own_window(9);
    if (c.front_own) desktop.add_own_window(9);
    auto front = desktop.front;
    if (!c.front_known) desktop.front.reset();
    EXPECT_EQ(own_window_in_front(desktop, c.started_elsewhere, c.start_pid), c.expected)
        << c.started_elsewhere << " " << c.front_known << " " << c.front_own;
    desktop.front = front;
  }
  EXPECT_EQ(foreground_process_id(desktop), 4242u);
  // Process id 0 stands for unknown and gives no value.
  desktop.front->pid = 0;
  EXPECT_EQ(foreground_process_id(desktop), std::nullopt);
}

TEST_F(Paste, OriginalReplacesTheRewrite) {
  desktop.copy_text("abc");
  std::vector<std::string> notices;
  paste_original(desktop, sleeper, "wörtlich", true, 4242,
                 [&](const std::string& n) { notices.push_back(n); });
  // Undo has to come first, so that the rewrite is gone before the original is pasted.
  EXPECT_EQ(desktop.chords, (Chords{{U'z', false}, {U'v', false}}));
  EXPECT_EQ(pasted, std::vector<std::string>{"wörtlich"});
  EXPECT_EQ(desktop.clipboard_text(), "abc");
  EXPECT_TRUE(notices.empty());
  // 120 ms between undo and paste, then the usual 460 ms.
  EXPECT_EQ(elapsed_ms(), 120 + 460);
}

TEST_F(Paste, OriginalOnlyOnTheClipboardWhereUndoMustNotGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"own window", "Original in der Zwischenablage, Strg+V fügt ein"},
      {"terminal", "Original in der Zwischenablage, Umschalt+Einfg fügt ein"},
  };
  for (const auto& [name, notice] : cases) {
    // Both cases share one desktop, so chords, ownership and window class are reset before one of
    // the two obstacles is set up.
    desktop.chords.clear();
    desktop.remove_own_window(9);
    desktop.front->window_class = "";
    if (std::string(name) == "own window")
      desktop.add_own_window(9);
    else
      desktop.front->window_class = "XTerm";
    std::vector<std::string> notices;
    paste_original(desktop, sleeper, "wörtlich", true, 4242,
                   [&](const std::string& n) { notices.push_back(n); });
    EXPECT_TRUE(desktop.chords.empty()) << name;
    EXPECT_EQ(desktop.clipboard_text(), "wörtlich") << name;
    if (std::string(name) == "terminal") {
      // The notice tells the user to press Shift+Insert, which reads the primary selection here,
      // so the text has to be there as well as on the clipboard.
      EXPECT_EQ(desktop.primary_text(), "wörtlich");
    }
    EXPECT_EQ(notices, std::vector<std::string>{notice}) << name;
  }
}

}  // namespace
}  // namespace palvorin::dictation
