/*
 * Starts a cue on a detached thread if sounds are switched on. True means playback was started,
 * not finished.
 */
#include "app/cues.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/cue_player.hpp"
#include "platform/fatal.hpp"

namespace palvorin::app {

bool play_cue(Core& core, std::span<const audio::CueNote> notes) {
  const bool sounds = core.app_state.with([](AppState& s) { return s.current_settings.sounds; });
  if (!sounds) return false;
  try {
    // The thread takes its own copy of the notes, since the caller's span may be gone before they
    // play.
    std::thread([host = core.shared.audio_host, notes = std::vector(notes.begin(), notes.end())] {
      audio::play_cue_thread(*host, notes, audio::kCueVolume);
    }).detach();
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  return true;
}

}  // namespace palvorin::app
