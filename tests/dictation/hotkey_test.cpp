/*
 * Plays key presses and releases against the shortcut handling and checks which dictation jobs
 * come out. An event is turned into jobs according to the phases in the app state and the time
 * since the press; the jobs run in order on a worker and move the phases on. A test therefore has
 * to wait for queued jobs before it sends the next event or reads the log. The later tests cover
 * the second shortcut, which brings back the original text, and the pausing of the dictation
 * shortcut, both through the list of register and unregister calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "dictation/fake_dictation_jobs.hpp"
#include "dictation/hotkey.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::dictation {
namespace {
using core::CoreFixture;
using core::FakeCore;

using platform::parse_shortcut;
using platform::Shortcut;
using std::chrono::milliseconds;
using Calls = std::vector<std::string>;

// The text must be a valid shortcut, since the result is dereferenced without a check.
Shortcut shortcut(const char* text) {
  return *parse_shortcut(text);
}

struct HotkeyFixture : CoreFixture {
  FakeDictationJobs jobs;

  // The dictation shortcut registered and recorded as the shell leaves it,
  // the handler installed.
  void use_dictation_shortcut(const char* text) {
    // preset makes the shortcut pressable without an entry in calls(), so a test sees only the
    // registrations made by the code it runs.
    hotkeys.preset(shortcut(text));
    core.app_state.with([&](core::AppState& s) { s.dictation_hotkey = shortcut(text); });
    dictation::connect_hotkeys(core, jobs);
  }
  core::HotkeyPhase hotkey_phase() {
    return core.app_state.with([](core::AppState& s) { return s.hotkey_phase; });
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
  // The hold time runs from the first press and repeats don't restart it: 100 + 200 + 100 = 400 ms
  // reaches the threshold and stops. Measured from the last press it would be 100 ms, a tap, and
  // the dictation would go on hands-free.
  const struct {
    const char* name;
    const char* steps;
    Calls jobs;
    core::HotkeyPhase phase;
  } cases[] = {
      {"tap under the threshold", "press +399 release", {"start"}, core::HotkeyPhase::HandsFree},
      {"hold of the threshold", "press +400 release", {"start", "stop"}, core::HotkeyPhase::Idle},
      {"second tap ends hands-free",
       "press +100 release +5000 press +50 release",
       {"start", "stop"},
       core::HotkeyPhase::Idle},
      {"repeats while held",
       "press +100 press +200 press +100 release",
       {"start", "stop"},
       core::HotkeyPhase::Idle},
      {"repeats within a tap",
       "press +100 press +200 release",
       {"start"},
       core::HotkeyPhase::HandsFree},
      {"press while the result is made", "working press +500 release", {}, core::HotkeyPhase::Idle},
      {"press after the stop, before the result",
       "press +500 release press +10 release",
       {"start", "stop"},
       core::HotkeyPhase::Idle},
      {"a new dictation once the result is taken",
       "press +500 release result press",
       {"start", "stop", "start"},
       core::HotkeyPhase::Held},
      {"release without a press", "release", {}, core::HotkeyPhase::Idle},
      {"escape presses cancel, releases do not",
       "press +100 release esc-up esc",
       {"start", "cancel"},
       core::HotkeyPhase::Idle},
      {"original presses swap, releases do not",
       "orig-up orig",
       {"original"},
       core::HotkeyPhase::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDictationJobs jobs;  // outlives the worker of the core below
    // A fresh core for each row, so that neither the phases nor a started hold carry over.
    FakeCore fake;
    auto& keys = fake.hotkeys;
    core::Core& core = fake.core;
    const Shortcut dictation = shortcut("Control+Alt+Space");
    const Shortcut original = *dictation::original_hotkey(dictation);
    keys.preset(dictation);
    // A press of a shortcut that isn't registered returns false, and the assertion in the "esc"
    // step would fail.
    keys.preset(dictation::escape_shortcut());
    core.app_state.with([&](core::AppState& s) { s.dictation_hotkey = dictation; });
    dictation::connect_hotkeys(core, jobs);
    // Registers the original-text shortcut, which the "orig" and "orig-up" steps need.
    dictation::keep_original(core, 7, "wörtlich");

    std::istringstream steps{std::string(c.steps)};
    std::string step;
    while (steps >> step) {
      if (step == "press") {
        ASSERT_TRUE(keys.press(dictation));
      } else if (step == "release") {
        ASSERT_TRUE(keys.release(dictation));
      } else if (step == "esc") {
        ASSERT_TRUE(keys.press(dictation::escape_shortcut()));
      } else if (step == "esc-up") {
        ASSERT_TRUE(keys.release(dictation::escape_shortcut()));
      } else if (step == "orig") {
        ASSERT_TRUE(keys.press(original));
      } else if (step == "orig-up") {
        ASSERT_TRUE(keys.release(original));
      } else if (step[0] == '+') {
        fake.clock.advance(milliseconds(std::stoi(step.substr(1))));
      } else {
        // Catches misspelt steps, which would otherwise pass as one of these two.
        ASSERT_TRUE(step == "working" || step == "result") << step;
        // The fake stop leaves the phase at Finishing, where a press starts nothing. "result" sets
        // it to Idle, as taking the result would, and the next press can start again.
        core.app_state.with([&](core::AppState& s) {
          s.dictation_phase =
              step == "working" ? core::DictationPhase::Finishing : core::DictationPhase::Idle;
        });
      }
      // The phase changes happen inside the jobs, so an event sent before they ran would be judged
      // by the old phase.
      wait_for_hotkey_jobs(core);
    }
    EXPECT_EQ(jobs.calls(), c.jobs);
    EXPECT_EQ(core.app_state.with([](core::AppState& s) { return s.hotkey_phase; }), c.phase);
  }
}

TEST(OriginalHotkey, AddsShiftOrElseControlAndWritesMetaAsSuper) {
  // Shift is added when it is free, otherwise Control: "Shift+F9" becomes Control+Shift+F9. The
  // comparison is between parsed shortcuts, so the order in which modifiers are written doesn't
  // matter.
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
    EXPECT_EQ(dictation::original_hotkey(shortcut(c.dictation)), c.original) << c.dictation;
}

TEST_F(HotkeyFixture, ADictationShortcutWithShiftAndControlKeepsDictating) {
  use_dictation_shortcut("Shift+Control+Space");
  dictation::keep_original(core, 1, "wörtlich");
  EXPECT_EQ(hotkeys.calls(), Calls{});  // no second grab of the same shortcut
  ASSERT_TRUE(hotkeys.press(shortcut("Shift+Control+Space")));
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{"start"});
  // Forgetting must not unregister anything here, because the only shortcut there is belongs to
  // dictating.
  dictation::forget_original(core, 1);
  EXPECT_EQ(hotkeys.calls(), Calls{});
  EXPECT_TRUE(registered(shortcut("Shift+Control+Space")));
}

TEST_F(HotkeyFixture, TheOriginalShortcutLivesFromKeepToTheForgetOfTheSameDictation) {
  use_dictation_shortcut("Control+Alt+Space");
  const Shortcut original = shortcut("Shift+Control+Alt+Space");
  dictation::keep_original(core, 4, "erst");
  dictation::keep_original(core, 5, "zweit");  // the older one is dropped
  EXPECT_TRUE(registered(original));
  // The number doesn't match the kept dictation 5, so a late clean-up of dictation 4 leaves the
  // newer text and its shortcut in place.
  dictation::forget_original(core, 4);
  EXPECT_TRUE(registered(original));
  EXPECT_EQ(core.app_state.with([](core::AppState& s) { return s.kept_original->transcript; }),
            "zweit");
  dictation::forget_original(core, 5);
  EXPECT_FALSE(registered(original));
  EXPECT_FALSE(core.app_state.with([](core::AppState& s) { return s.kept_original.has_value(); }));
  // Keeping a second text registers again without unregistering first, and the one matching forget
  // releases the shortcut. The log writes modifiers in its own order, whatever order the test
  // used.
  EXPECT_EQ(hotkeys.calls(),
            (Calls{"register shift+control+alt+Space", "register shift+control+alt+Space",
                   "unregister shift+control+alt+Space"}));
}

TEST_F(HotkeyFixture, WithoutADictationShortcutNothingIsRegistered) {
  dictation::connect_hotkeys(core, jobs);
  dictation::keep_original(core, 1, "wörtlich");
  dictation::pause_hotkey_body(core, true);
  dictation::pause_hotkey_body(core, false);
  dictation::forget_original(core, 1);
  // No dictation shortcut means there is nothing to derive the original one from and nothing to
  // pause or resume.
  EXPECT_EQ(hotkeys.calls(), Calls{});
}

TEST_F(HotkeyFixture, APausedShortcutDoesNothingAndEachChangeCountsOnce) {
  use_dictation_shortcut("Control+Alt+Space");
  const Shortcut dictation = shortcut("Control+Alt+Space");
  dictation::pause_hotkey_body(core, true);
  dictation::pause_hotkey_body(core, true);
  EXPECT_FALSE(hotkeys.press(dictation));  // not grabbed while paused

  // A press already on its way when the pause came is not a dictation.
  core.app_state.with([](core::AppState& s) { s.hotkey_paused = true; });
  // Calls the handler directly, because the fake refuses to deliver a press of an unregistered
  // shortcut.
  dictation::hotkey_event(core, jobs, dictation, platform::KeyState::Pressed);
  // Without the wait, an empty log could just mean that the job had not run yet.
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{});

  dictation::pause_hotkey_body(core, false);
  dictation::pause_hotkey_body(core, false);
  ASSERT_TRUE(hotkeys.press(dictation));
  wait_for_hotkey_jobs(core);
  EXPECT_EQ(jobs.calls(), Calls{"start"});
  // Two pauses and two resumes leave one call each, so a repeated request neither releases nor
  // grabs the shortcut twice.
  EXPECT_EQ(hotkeys.calls(), (Calls{"unregister control+alt+Space", "register control+alt+Space"}));
}

}  // namespace
}  // namespace palvorin::dictation
