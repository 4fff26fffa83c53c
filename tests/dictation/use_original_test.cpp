/*
 * Tests the swap of a pasted text for its kept original on a fake desktop, and how the kind of the
 * text field gets into the state. keep_original stores the text, use_original_body uses it up, and
 * the result arrives later through a promise: the bar's notice, or "pasted" when the paste chord
 * is seen. outcome() waits for whichever comes.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dictation/context_collector.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/use_original.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/process.hpp"

namespace palvorin::dictation {
namespace {
using core::CoreFixture;

using platform::fake::FakeDesktop;
using Chords = std::vector<FakeDesktop::Chord>;

struct SwapFixture : CoreFixture {
  int refreshes = 0;
  // A promise takes one value and gives out one future, so a test may cause one outcome and call
  // outcome() once.
  std::promise<std::string> done;  // the notice, or "pasted" once the original was pasted
  OriginalSwapBar bar{[this] { ++refreshes; },
                      [this](const std::string& notice) { done.set_value(notice); }};

  void SetUp() override {
    const platform::Shortcut space = *platform::parse_shortcut("Control+Space");
    // Registered beforehand, so that one shortcut is left once the swap has removed its own.
    hotkeys.preset(space);
    core.app_state.with([&](core::AppState& s) {
      s.dictation_hotkey = space;
      s.started_in_other_app = true;
      // The same pid as the front window below, so the state and the desktop agree on the app.
      s.front_pid = 4242;
    });
    platform::ForegroundWindow w;
    w.id = 3;
    w.pid = 4242;
    w.executable = "/usr/bin/gedit";
    desktop.front = w;
    // Only V reports a result. The Z before it is just recorded in chords.
    desktop.on_chord = [this](const FakeDesktop::Chord& c) {
      if (c.character == U'v') done.set_value("pasted");
    };
  }
  std::string outcome() {
    auto f = done.get_future();
    // A swap that never ends becomes a failed comparison instead of a hanging test.
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "<nothing>";
    return f.get();
  }
};

TEST_F(SwapFixture, UndoThenPasteOnceAndOnlyOnce) {
  desktop.copy_text("abc");
  dictation::keep_original(core, 7, "wörtlich");
  dictation::use_original_body(core, bar);
  EXPECT_EQ(outcome(), "pasted");
  // The paste ends by putting the previous text back.
  EXPECT_TRUE(testing::eventually([&] { return desktop.clipboard_text() == "abc"; }));
  // Undo has to come first. After the paste it would take away the original just put in.
  EXPECT_EQ(desktop.chords, (Chords{{U'z', false}, {U'v', false}}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(core.app_state.with([](core::AppState& s) { return s.kept_original.has_value(); }));
  EXPECT_EQ(hotkeys.registered().size(), 1u);  // the original-text shortcut went

  dictation::use_original_body(core, bar);  // nothing kept any more
  EXPECT_EQ(refreshes, 1);
}

TEST_F(SwapFixture, NothingKeptDoesNothing) {
  dictation::use_original_body(core, bar);
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(desktop.chords.empty());
}

TEST_F(SwapFixture, OwnWindowInFrontLeavesTheOriginalOnTheClipboard) {
  // 3 is the id of the front window from SetUp. No chord may follow, not even the undo.
  desktop.add_own_window(3);
  dictation::keep_original(core, 7, "wörtlich");
  dictation::use_original_body(core, bar);
  EXPECT_EQ(outcome(), "Original in der Zwischenablage, Strg+V fügt ein");
  EXPECT_TRUE(desktop.chords.empty());
  EXPECT_EQ(desktop.clipboard_text(), "wörtlich");
}

TEST_F(SwapFixture, KindGoesIntoTheStateOnlyWhileThatDictationRecords) {
  desktop.front->executable = "/usr/bin/signal-desktop";
  // The call below is always made for dictation 5, and the rows change what the state says
  // meanwhile.
  const struct {
    std::uint64_t number;
    core::DictationPhase phase;
    const char* field_kind;
    int bar_updates;
  } cases[] = {
      {5, core::DictationPhase::Recording, "chat", 1},
      {6, core::DictationPhase::Recording, "other", 0},  // another dictation began meanwhile
      {5, core::DictationPhase::Finishing, "other", 0},
  };
  for (const auto& c : cases) {
    core.app_state.with([&](core::AppState& s) {
      s.dictation_number = c.number;
      s.dictation_phase = c.phase;
      s.field_kind = "other";
    });
    int updates = 0;
    // The returned context is the same in each row. Only the write to the state and the bar update
    // depend on the number and the phase.
    const auto context = dictation::collect_dictation_context(core, 5, "auto", [&] { ++updates; });
    EXPECT_EQ(context.field, "chat");
    EXPECT_EQ(context.tone, "casual");
    EXPECT_EQ(core.app_state.with([](core::AppState& s) { return s.field_kind; }), c.field_kind);
    EXPECT_EQ(updates, c.bar_updates);
  }
}

}  // namespace
}  // namespace palvorin::dictation
