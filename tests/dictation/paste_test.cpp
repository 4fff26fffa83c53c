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
    desktop.on_chord = [this](const FakeDesktop::Chord& c) {
      if (c.character == U'v') pasted.push_back(desktop.clipboard_text().value_or("<none>"));
    };
  }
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
    const bool restore = std::string(name) != "restore off";
    EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", restore), false) << name;
    EXPECT_EQ(desktop.clipboard_text(), "Diktat") << name;
  }
}

TEST_F(Paste, LeavesACopyMadeDuringTheWait) {
  desktop.copy_text("abc");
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
  EXPECT_EQ(paste_text(desktop, sleeper, "Diktat", true),
            std::unexpected(std::string("Zwischenablage nicht erreichbar.")));
  EXPECT_TRUE(desktop.chords.empty());
}

TEST_F(Paste, TerminalGetsControlShiftV) {
  desktop.front->window_class = "XTerm";
  EXPECT_EQ(paste_text(desktop, sleeper, "ls", true), false);
  EXPECT_EQ(desktop.chords, (Chords{{U'v', true}}));
}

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
    desktop.remove_own_window(9);
    if (c.front_own) desktop.add_own_window(9);
    auto front = desktop.front;
    if (!c.front_known) desktop.front.reset();
    EXPECT_EQ(own_window_in_front(desktop, c.started_elsewhere, c.start_pid), c.expected)
        << c.started_elsewhere << " " << c.front_known << " " << c.front_own;
    desktop.front = front;
  }
  EXPECT_EQ(foreground_process_id(desktop), 4242u);
  desktop.front->pid = 0;
  EXPECT_EQ(foreground_process_id(desktop), std::nullopt);
}

TEST_F(Paste, OriginalReplacesTheRewrite) {
  desktop.copy_text("abc");
  std::vector<std::string> notices;
  paste_original(desktop, sleeper, "wörtlich", true, 4242,
                 [&](const std::string& n) { notices.push_back(n); });
  EXPECT_EQ(desktop.chords, (Chords{{U'z', false}, {U'v', false}}));
  EXPECT_EQ(pasted, std::vector<std::string>{"wörtlich"});
  EXPECT_EQ(desktop.clipboard_text(), "abc");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(elapsed_ms(), 120 + 460);
}

TEST_F(Paste, OriginalOnlyOnTheClipboardWhereUndoMustNotGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"own window", "Original in der Zwischenablage, Strg+V fügt ein"},
      {"terminal", "Original in der Zwischenablage, Strg+Umschalt+V fügt ein"},
  };
  for (const auto& [name, notice] : cases) {
    desktop.chords.clear();
    desktop.remove_own_window(9);
    desktop.front->window_class = "";
    if (std::string(name) == "own window")
      desktop.add_own_window(9);
    else
      desktop.front->window_class = "kitty";
    std::vector<std::string> notices;
    paste_original(desktop, sleeper, "wörtlich", true, 4242,
                   [&](const std::string& n) { notices.push_back(n); });
    EXPECT_TRUE(desktop.chords.empty()) << name;
    EXPECT_EQ(desktop.clipboard_text(), "wörtlich") << name;
    EXPECT_EQ(notices, std::vector<std::string>{notice}) << name;
  }
}

}  // namespace
}  // namespace palvorin::dictation
