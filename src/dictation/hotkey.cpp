/*
 * Turns presses and releases of global shortcuts into jobs for the hotkey worker. connect_hotkeys
 * routes events to hotkey_event, which reads and changes the phases in app_state under its lock
 * and queues the chosen job only after that lock is released. keep_original and forget_original
 * register and unregister the derived shortcut along with the kept transcript, and
 * pause_hotkey_body does so for the dictation shortcut itself. The handler and the queued lambdas
 * hold references, so core and jobs must outlive both.
 */
#include "dictation/hotkey.hpp"

#include <utility>

namespace palvorin::dictation {

using platform::KeyState;
using platform::Shortcut;

Shortcut escape_shortcut() {
  return Shortcut{0, "Escape"};
}

std::optional<Shortcut> original_hotkey(const Shortcut& dictation) {
  if (dictation.has(platform::kShift) && dictation.has(platform::kControl)) return std::nullopt;
  Shortcut out = dictation;
  // Control+Space gives Control+Shift+Space, and Shift+F9 gives Shift+Control+F9. Registering,
  // unregistering and the comparison in hotkey_event all derive the shortcut here, so they cannot
  // disagree about the rule.
  out.modifiers |= dictation.has(platform::kShift) ? platform::kControl : platform::kShift;
  if (out.has(platform::kMeta))
    out.modifiers =
        static_cast<std::uint8_t>((out.modifiers & ~platform::kMeta) | platform::kSuper);
  return out;
}

void send_hotkey_event(core::Core& core, core::HotkeyJob job) {
  core.hotkey_worker.send(std::move(job));
}

void hotkey_event(core::Core& core, DictationJobs& jobs, const Shortcut& shortcut, KeyState state) {
  const bool pressed = state == KeyState::Pressed;
  const std::optional<Shortcut> dictation =
      core.app_state.with([](core::AppState& s) { return s.dictation_hotkey; });

  const std::optional<Shortcut> original = dictation ? original_hotkey(*dictation) : std::nullopt;
  // Releases are swallowed as well: whatever gets past this check and the Escape check is treated
  // as the dictation shortcut.
  if (original && shortcut == *original) {
    if (pressed) send_hotkey_event(core, [&core, &jobs] { jobs.use_original(core); });
    return;
  }
  if (shortcut == escape_shortcut()) {
    if (pressed) send_hotkey_event(core, [&core, &jobs] { jobs.cancel_dictation(core); });
    return;
  }

  enum class Queue { None, Start, Stop };
  const Queue queue = core.app_state.with([&](core::AppState& s) {
    const auto now = core.clock.monotonic();
    const bool held_long = now - s.press_instant >= kHoldThreshold;
    // Releases are handled before the pause check, so a held recording still ends if the shortcut
    // is paused meanwhile. After a press at 1000 ms, a release at 1400 stops the recording and one
    // at 1399 leaves it running hands-free. A release outside Held, such as the one following a
    // press that stopped a recording, does nothing.
    if (!pressed) {
      if (s.hotkey_phase != core::HotkeyPhase::Held) return Queue::None;
      if (held_long) {
        s.hotkey_phase = core::HotkeyPhase::Idle;
        return Queue::Stop;
      }
      s.hotkey_phase = core::HotkeyPhase::HandsFree;
      return Queue::None;
    }
    // A press still on its way when the shortcut was paused for the settings
    // page is the user choosing a new shortcut, not a dictation.
    if (s.hotkey_paused) return Queue::None;
    switch (s.dictation_phase) {
      case core::DictationPhase::Idle:
        s.press_instant = now;
        s.hotkey_phase = core::HotkeyPhase::Held;
        return Queue::Start;
      case core::DictationPhase::Recording:
        // Held: the system repeats the press of a key that is held down.
        if (s.hotkey_phase == core::HotkeyPhase::Held) return Queue::None;
        s.hotkey_phase = core::HotkeyPhase::Idle;
        return Queue::Stop;
      case core::DictationPhase::Finishing:
        // No new dictation before the last one's result has been taken.
        return Queue::None;
    }
    return Queue::None;
  });
  if (queue == Queue::Start)
    send_hotkey_event(core, [&core, &jobs] { jobs.hotkey_dictation(core); });
  if (queue == Queue::Stop) send_hotkey_event(core, [&core, &jobs] { jobs.stop_dictation(core); });
}

void connect_hotkeys(core::Core& core, DictationJobs& jobs) {
  core.hotkeys.set_handler([&core, &jobs](const Shortcut& shortcut, KeyState state) {
    hotkey_event(core, jobs, shortcut, state);
  });
}

void keep_original(core::Core& core, std::uint64_t number, std::string text) {
  const std::optional<Shortcut> dictation = core.app_state.with([&](core::AppState& s) {
    s.kept_original = core::KeptOriginal{number, std::move(text)};
    return s.dictation_hotkey;
  });
  if (!dictation) return;
  // A shortcut that another program holds only costs the swap by key.
  if (const auto original = original_hotkey(*dictation))
    (void)core.hotkeys.register_shortcut(*original);
}

void forget_original(core::Core& core, std::uint64_t number) {
  std::optional<Shortcut> dictation;
  const bool dropped = core.app_state.with([&](core::AppState& s) {
    // If dictation 8 has replaced 7, a late call for 7 must leave the text and the shortcut of 8
    // alone.
    if (!s.kept_original || s.kept_original->dictation_no != number) return false;
    s.kept_original.reset();
    dictation = s.dictation_hotkey;
    return true;
  });
  if (!dropped || !dictation) return;
  if (const auto original = original_hotkey(*dictation))
    (void)core.hotkeys.unregister_shortcut(*original);
}

void pause_hotkey_body(core::Core& core, bool pause) {
  std::optional<Shortcut> dictation;
  const bool was_paused = core.app_state.with([&](core::AppState& s) {
    dictation = s.dictation_hotkey;
    // The flag is stored even without a dictation shortcut; the old value limits the calls below
    // to real changes.
    return std::exchange(s.hotkey_paused, pause);
  });
  if (!dictation || was_paused == pause) return;
  if (pause)
    (void)core.hotkeys.unregister_shortcut(*dictation);
  else
    (void)core.hotkeys.register_shortcut(*dictation);
}

}  // namespace palvorin::dictation
