// The acoustic cues as the application plays them.
#pragma once

#include <span>

#include "audio/cues.hpp"
#include "core/core.hpp"

namespace palvorin::dictation {

// Plays the cue on a detached thread of its own when the setting `sounds` is
// on, and returns at once; true when the cue's thread started.
bool play_cue(core::Core& core, std::span<const audio::CueNote> notes);

// On a short thread of its own, puts a lowered output volume back and then
// plays the cue, so the cue is heard at the user's own volume. Returns at
// once.
void restore_and_cue_thread(core::Core& core, std::span<const audio::CueNote> notes);

}  // namespace palvorin::dictation
