// Short two-note signals that tell the user, without looking, that a
// recording started, was taken for processing, or was discarded or failed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace palvorin::audio {

struct CueNote {
  float frequency;            // Hz
  std::uint32_t duration_ms;  // ms
};

// A dictation or a meeting starts.
inline constexpr std::array<CueNote, 2> start_cue{{{659.3f, 90}, {880.0f, 180}}};
// A dictation's capture ends and goes to processing; a meeting is saved.
inline constexpr std::array<CueNote, 2> done_cue{{{880.0f, 90}, {659.3f, 180}}};
// A dictation is cancelled or discarded, a start fails, a recording is
// refused or fails.
inline constexpr std::array<CueNote, 2> abort_cue{{{329.6f, 90}, {246.9f, 200}}};

// Every cue plays at this linear share of full scale.
inline constexpr float kCueVolume = 0.1f;

// The cue's mono samples at `sample_rate`, the notes one after another: a
// sine with a quickly fading octave above it, decaying over each note, with
// a 4 ms rise and a 10 ms fall so that no note starts or ends with a click.
std::vector<float> synthesize_cue(std::span<const CueNote> notes, std::uint32_t sample_rate,
                                  float volume);

// How long a cue's stream stays open at the least: its notes and 120 ms for
// the output's buffer to drain.
std::chrono::milliseconds cue_play_time(std::span<const CueNote> notes);

// A sample as a 16-bit output value: × 32768, limited to the 16-bit range,
// truncated toward zero.
std::int16_t cue_sample_i16(float value);

}  // namespace palvorin::audio
