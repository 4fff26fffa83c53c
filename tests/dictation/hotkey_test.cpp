#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/core_fixture.hpp"
#include "app/fake_dictation_jobs.hpp"
#include "app/hotkey.hpp"

namespace palvorin::app {
namespace {

using platform::parse_shortcut;
using platform::Shortcut;
using std::chrono::milliseconds;
using Calls = std::vector<std::string>;

Shortcut shortcut(const char* text) {
  return *parse_shortcut(text);
}

struct HotkeyFixture : CoreFixture {
  FakeDictationJobs jobs;

  // The dictation shortcut registered and recorded as the shell leaves it,
  // the handler installed.
  void use_dictation_shortcut(const char* text) {
    hotkeys.preset(shortcut(text));
    core.app_state.with([&](AppState& s) { s.dictation_hotkey = shortcut(text); });
    connect_hotkeys(core, jobs);
  }
  HotkeyPhase hotkey_phase() {
    return core.app_state.with([](AppState& s) { return s.hotkey_phase; });
  }
  bool registered(const Shortcut& s) {
    const auto all = hotkeys.registered();
    return std::ranges::find(all, s) != all.end();
  }
};

// Each step: "press"/"release" of the dictation shortcut, "esc"/"esc-up",
// "orig"/"orig-up" for the original-text shortcut, "+N" for N ms passing,
// "working" while the last result is made, "result" once it is taken. The
// jobs of a step have run before the next step.
TEST(HotkeyEvent, EventsBecomeJobsByPhaseAndHoldTime) {
  const struct {
    const char* name;
    const char* steps;
    Calls jobs;
    HotkeyPhase phase;
  } cases[] = {
      {"tap under the threshold", "press +399 release", {"start"}, HotkeyPhase::HandsFree},
      {"hold of the threshold", "press +400 release", {"start", "stop"}, HotkeyPhase::Idle},
      {"second tap ends hands-free",
       "press +100 release +5000 press +50 release",
       {"start", "stop"},
       HotkeyPhase::Idle},
      {"repeats while held",
       "press +100 press +200 press +100 release",
       {"start", "stop"},
       HotkeyPhase::Idle},
      {"repeats within a tap", "press +100 press +200 release", {"start"}, HotkeyPhase::HandsFree},
      {"press while the result is made", "working press +500 release", {}, HotkeyPhase::Idle},
      {"press after the stop, before the result",
       "press +500 release press +10 release",
       {"start", "stop"},
       HotkeyPhase::Idle},
      {"a new dictation once the result is taken",
       "press +500 release result press",
       {"start", "stop", "start"},
       HotkeyPhase::Held},
      {"release without a press", "release", {}, HotkeyPhase::Idle},
      {"escape presses cancel, releases do not",
       "press +100 release esc-up esc",
       {"start", "cancel"},
       HotkeyPhase::Idle},
      {"original presses swap, releases do not", "orig-up orig", {"original"}, HotkeyPhase::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDictationJobs jobs;  // outlives the worker of the core below
    FakeCore fake;
    auto& keys = fake.hotkeys;
    Core& core = fake.core;
    const Shortcut dictation = shortcut("Control+Alt+Space");
    const Shortcut original = *original_hotkey(dictation);
    keys.preset(dictation);
    keys.preset(escape_shortcut());
    core.app_state.with([&](AppState& s) { s.dictation_hotkey = dictation; });
    connect_hotkeys(core, jobs);
    keep_original(core, 7, "wörtlich");

    std::istringstream steps{std::string(c.steps)};
    std::string step;
    while (steps >> step) {
      if (step == "press") {
        ASSERT_TRUE(keys.press(dictation));
      } else if (step == "release") {
        ASSERT_TRUE(keys.release(dictation));
      } else if (step == "esc") {
        ASSERT_TRUE(keys.press(escape_shortcut()));
      } else if (step == "esc-up") {
        ASSERT_TRUE(keys.release(escape_shortcut()));
      } else if (step == "orig") {
        ASSERT_TRUE(keys.press(original));
      } else if (step == "orig-up") {
        ASSERT_TRUE(keys.release(original));
      } else if (step[0] == '+') {
        fake.clock.advance(milliseconds(std::stoi(step.substr(1))));
      } else {
        ASSERT_TRUE(step == "working" || step == "result") << step;
        core.app_state.with([&](AppState& s) {
          s.dictation_phase = step == "working" ? DictationPhase::Finishing : DictationPhase::Idle;
        });
      }
      wait_for_hotkey_jobs(core);
    }
    EXPECT_EQ(jobs.calls(), c.jobs);
    EXPECT_EQ(core.app_state.with([](AppState& s) { return s.hotkey_phase; }), c.phase);
  }
}

TEST(OriginalHotkey, AddsShiftOrElseControlAndWritesMetaAsSuper) {
  const struct {
    const char* dictation;
    std::optional<Shortcut> original;
  } cases[] = {
      {"Control+Alt+Space", shortcut("Control+Alt+Shift+Space")},
      {"Shift+F9", shortcut("Control+Shift+F9")},
      {"Meta+KeyA", shortcut("Shift+Super+KeyA")},
      {"Meta+Shift+Alt+KeyA", shortcut("Control+Shift+Super+Alt+KeyA")},
      // Both already held: the rule would give the dictation shortcut itself.
      {"Shift+Control+Space", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(original_hotkey(shortcut(c.dictation)), c.original) << c.dictation;
}

TEST_F(HotkeyFixture, ADictationShortcutWithShiftAndControlKeepsDictating) {
  use_dictation_shortcut("Shift+Control+Space");
  keep_original(core, 1, "wörtlich");
  EXPECT_EQ(hotkeys.calls(), Calls{});  // no second grab of the same shortcut
  ASSERT_TRUE(hotkeys.press(shortcut("Shift+Control+Space")));
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{"start"});
  forget_original(core, 1);
  EXPECT_EQ(hotkeys.calls(), Calls{});
  EXPECT_TRUE(registered(shortcut("Shift+Control+Space")));
}

TEST_F(HotkeyFixture, TheOriginalShortcutLivesFromKeepToTheForgetOfTheSameDictation) {
  use_dictation_shortcut("Control+Alt+Space");
  const Shortcut original = shortcut("Shift+Control+Alt+Space");
  keep_original(core, 4, "erst");
  keep_original(core, 5, "zweit");  // the older one is dropped
  EXPECT_TRUE(registered(original));
  forget_original(core, 4);
  EXPECT_TRUE(registered(original));
  EXPECT_EQ(core.app_state.with([](AppState& s) { return s.kept_original->transcript; }), "zweit");
  forget_original(core, 5);
  EXPECT_FALSE(registered(original));
  EXPECT_FALSE(core.app_state.with([](AppState& s) { return s.kept_original.has_value(); }));
  EXPECT_EQ(hotkeys.calls(),
            (Calls{"register shift+control+alt+Space", "register shift+control+alt+Space",
                   "unregister shift+control+alt+Space"}));
}

TEST_F(HotkeyFixture, WithoutADictationShortcutNothingIsRegistered) {
  connect_hotkeys(core, jobs);
  keep_original(core, 1, "wörtlich");
  pause_hotkey_body(core, true);
  pause_hotkey_body(core, false);
  forget_original(core, 1);
  EXPECT_EQ(hotkeys.calls(), Calls{});
}

TEST_F(HotkeyFixture, APausedShortcutDoesNothingAndEachChangeCountsOnce) {
  use_dictation_shortcut("Control+Alt+Space");
  const Shortcut dictation = shortcut("Control+Alt+Space");
  pause_hotkey_body(core, true);
  pause_hotkey_body(core, true);
  EXPECT_FALSE(hotkeys.press(dictation));  // not grabbed while paused

  // A press already on its way when the pause came is not a dictation.
  core.app_state.with([](AppState& s) { s.hotkey_paused = true; });
  hotkey_event(core, jobs, dictation, platform::KeyState::Pressed);
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{});

  pause_hotkey_body(core, false);
  pause_hotkey_body(core, false);
  ASSERT_TRUE(hotkeys.press(dictation));
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{"start"});
  EXPECT_EQ(hotkeys.calls(), (Calls{"unregister control+alt+Space", "register control+alt+Space"}));
}

TEST(HotkeyWorker, RunsJobsOneAtATimeInOrderOffTheSendingThread) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_sender{false};
  const auto sender = std::this_thread::get_id();
  std::promise<void> done;
  {
    HotkeyWorker worker;
    for (int i = 0; i < 5; ++i)
      worker.send([&, i] {
        if (running++ != 0) overlapped = true;
        if (std::this_thread::get_id() == sender) on_sender = true;
        std::this_thread::sleep_for(milliseconds(i == 0 ? 30 : 1));
        order.push_back(i);
        --running;
      });
    worker.send([&] { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_sender);
}

}  // namespace
}  // namespace palvorin::app
