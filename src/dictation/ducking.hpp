// When the computer's sound is lowered for a dictation, decided on the
// application state.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/core.hpp"

namespace palvorin::dictation {

// How long after a dictation's start the sound is lowered: a dictation that
// ends or is replaced sooner is never ducked.
inline constexpr std::chrono::milliseconds kDuckDelay{300};

// Under the main lock: lowers the volume when a dictation records, no meeting
// runs, the dictation is not paused, the setting `duckMusic` is on and, when
// `check_number` is set, the running dictation is number `expected`.
void duck_if_recording(core::Core& core, bool check_number, std::uint64_t expected);

// The body of the thread started with each dictation: waits kDuckDelay, then
// ducks for dictation `number` if it still records.
void ducking_thread(core::Core& core, std::uint64_t number);
// Starts ducking_thread detached.
void start_ducking_thread(core::Core& core, std::uint64_t number);

// Puts a lowered volume back (see audio::restore_output_volume).
void restore_output_volume(core::Core& core);

}  // namespace palvorin::dictation
