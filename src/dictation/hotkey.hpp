// What a press or a release of a global shortcut means for the dictation.
//
// Three shortcuts reach the handler: the dictation shortcut (registered from
// the settings), Escape (registered while a dictation records) and the
// original-text shortcut (registered while the literal transcript of the
// last rewritten dictation is kept). The handler decides under Core's main
// lock and hands the work to the hotkey worker; it never opens files,
// devices or the network itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/core.hpp"
#include "platform/hotkeys.hpp"

namespace palvorin::dictation {

// A press held this long or longer records until the release (push-to-talk);
// a shorter tap records hands-free until the next press.
inline constexpr std::chrono::milliseconds kHoldThreshold{400};

// The work that the shortcuts start; the dictation run provides it. Each
// runs on the hotkey worker, one at a time, and takes Core's locks itself.
class DictationJobs {
 public:
  virtual ~DictationJobs() = default;
  // A press of the dictation shortcut while no dictation runs.
  virtual void hotkey_dictation(core::Core& core) = 0;
  // The end of push-to-talk or a second press: the recording is finished
  // (not by the pause limit).
  virtual void stop_dictation(core::Core& core) = 0;
  // A press of Escape: the running dictation is cancelled.
  virtual void cancel_dictation(core::Core& core) = 0;
  // A press of the original-text shortcut: the literal transcript replaces
  // the rewritten text.
  virtual void use_original(core::Core& core) = 0;
};

// Escape without modifiers.
platform::Shortcut escape_shortcut();

// The original-text shortcut of a dictation shortcut: its modifiers plus
// Shift, or plus Control when Shift is among them, Meta written as Super,
// the same key. None for a shortcut that holds Shift and Control already:
// the rule would give the dictation shortcut itself, and every press would
// then swap texts instead of dictating.
std::optional<platform::Shortcut> original_hotkey(const platform::Shortcut& dictation);

// Queues a job for the hotkey worker of `core`.
void send_hotkey_event(core::Core& core, core::HotkeyJob job);

// Decides what one event means and queues at most one job (after the main
// lock is released).
void hotkey_event(core::Core& core, DictationJobs& jobs, const platform::Shortcut& shortcut,
                  platform::KeyState state);

// Installs `hotkey_event` as the handler of Core's shortcuts.
void connect_hotkeys(core::Core& core, DictationJobs& jobs);

// Keeps the literal transcript of rewritten dictation `number` (replacing an
// older one) and registers the original-text shortcut.
void keep_original(core::Core& core, std::uint64_t number, std::string text);
// Drops the kept transcript when it belongs to dictation `number`, and then
// unregisters the original-text shortcut; any other number changes nothing.
void forget_original(core::Core& core, std::uint64_t number);

// The body of the command `pause_hotkey`: while the main window waits for
// the user to press a new shortcut, the dictation shortcut is unregistered;
// afterwards it is registered again. Repeating the same value does nothing.
void pause_hotkey_body(core::Core& core, bool pause);

}  // namespace palvorin::dictation
