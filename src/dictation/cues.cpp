/*
 * Plays cues on detached threads so that callers do not wait for the sound. Restoring the volume
 * and then cueing runs on one thread, which starts a second for the cue itself.
 */
#include "dictation/cues.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/cue_player.hpp"
#include "dictation/ducking.hpp"
#include "platform/fatal.hpp"

namespace palvorin::dictation {

namespace {

template <class F>
void detached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

bool play_cue(core::Core& core, std::span<const audio::CueNote> notes) {
  const bool sounds =
      core.app_state.with([](core::AppState& s) { return s.current_settings.sounds; });
  if (!sounds) return false;
  // The notes are copied because the caller's span may end before the thread reads them.
  detached([host = core.shared.audio_host, notes = std::vector(notes.begin(), notes.end())] {
    audio::play_cue_thread(*host, notes, audio::kCueVolume);
  });
  return true;
}

// Core lives until the process ends, so the thread may keep a reference.
void restore_and_cue_thread(core::Core& core, std::span<const audio::CueNote> notes) {
  // `play_cue` checks the setting itself, so the volume is restored even with sounds off.
  detached([&core, notes = std::vector(notes.begin(), notes.end())] {
    restore_output_volume(core);
    play_cue(core, notes);
  });
}

}  // namespace palvorin::dictation
