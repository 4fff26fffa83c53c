// The meeting mix: the computer's sound lined up with the microphone, the
// microphone lowered while it only hears the loudspeaker's echo and raised
// toward a speech level while the computer is silent, both added and peaks
// limited softly. Beside it, the level meter writes both sources' levels
// every 0.1 s into levels.bin.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/file_handle.hpp"

namespace palvorin::audio {

struct MeetingMixer {
  std::deque<float> pending_computer;  // computer sound waiting for microphone samples
  std::deque<float> coupling_history;  // mic minus computer level (dB) of frames with both active
  float coupling_db = -30.0f;          // how loud the echo comes back: the history's median
  float computer_level_db = -100.0f;   // peak hold, falling 0.3 dB per frame
  std::uint32_t computer_quiet_frames = 30;  // frames since the computer was above -50 dB
  float gate = 1.0f;                         // echo gate, 0.25 to 1
  float noise_floor_db = -70.0f;
  float loudness_db = -26.0f;  // smoothed level of the user's speech
  float gain_db = 0.0f;        // automatic gain, 0 to 12 dB
  float applied_gain = 1.0f;   // factor reached at the end of the last frame
};

// The two metering signals and the chunk to write, all as long as `mic`
// (`computer` is empty without a computer-sound source).
struct MixedChunk {
  std::vector<float> mic;
  std::vector<float> computer;
  std::vector<float> mixed;
};

// Mixes one chunk of 16 kHz microphone samples with the computer's sound
// (nothing when there is no computer-sound source). The computer sound may
// arrive in any amount: up to 1 s of it waits for the microphone between calls.
MixedChunk mix_meeting_audio(MeetingMixer& mixer, std::vector<float> mic,
                             std::optional<std::span<const float>> computer);

// The peak limiter of the mix: unchanged up to 0.7, then bent toward 1.0
// without reaching it.
float soft_limit(float y);

struct LevelWriter {
  FileHandle file;  // levels.bin, appended; none after a failure
  std::vector<std::uint8_t> pending_bytes;
  double mic_energy = 0;
  double computer_energy = 0;
  std::uint64_t block_samples = 0;  // 0 to 1599
};

// The level writer of a recording folder; without an open file when
// levels.bin cannot be opened (it then measures and drops).
LevelWriter open_levels_file(const std::filesystem::path& folder);

// A level byte: 10 log10 of the mean square (floored at 1e-10) plus 100,
// rounded half away from zero, within 0 to 100.
std::uint8_t level_byte(double mean_square);

// Appends a pair of level bytes (microphone, computer) for every full 1,600
// microphone samples; an incomplete block carries over to the next call.
void accumulate_levels(LevelWriter& w, std::span<const float> mic, std::span<const float> computer);

}  // namespace palvorin::audio
