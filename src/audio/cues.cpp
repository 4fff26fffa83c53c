/*
 * Builds a cue by appending one shaped tone per note to a single mono buffer, and gives the
 * matching minimum play time and the float to 16-bit conversion; nothing is kept between calls.
 */
#include "audio/cues.hpp"

#include <algorithm>
#include <cmath>

namespace palvorin::audio {

namespace {

constexpr float kTwoPi = 6.2831855f;

}  // namespace

std::vector<float> synthesize_cue(std::span<const CueNote> notes, std::uint32_t sample_rate,
                                  float volume) {
  // All in 32-bit floats, so every output gets the same samples.
  const float sr = static_cast<float>(sample_rate);
  const float attack = 0.004f * sr;
  const float release = 0.01f * sr;
  std::vector<float> samples;
  for (const CueNote& note : notes) {
    const float length = static_cast<float>(note.duration_ms) * sr / 1000.0f;
    // The fraction of a sample is cut off: 90 ms at 48,000 Hz gives 4,320 samples. A note of no
    // length gives n = 0 and skips the loop, so neither n - 1 nor the division by decay is
    // reached.
    const auto n = length > 0 ? static_cast<std::uint32_t>(length) : 0u;
    const float decay = static_cast<float>(n) * 0.25f;
    samples.reserve(samples.size() + n);
    for (std::uint32_t j = 0; j < n; ++j) {
      const float fj = static_cast<float>(j);
      const float m = static_cast<float>(n - 1 - j);
      const float x = note.frequency * fj * kTwoPi / sr;
      // Dividing by 1.25, the sum of both weights, keeps the tone within -1 to 1.
      const float tone =
          (std::sin(x) + 0.25f * std::exp(-3.0f * fj / decay) * std::sin(2.0f * x)) / 1.25f;
      samples.push_back(std::exp(-fj / decay) * tone * std::min(fj / attack, 1.0f) *
                        std::min(m / release, 1.0f) * volume);
    }
  }
  return samples;
}

std::chrono::milliseconds cue_play_time(std::span<const CueNote> notes) {
  std::chrono::milliseconds total{120};
  for (const CueNote& note : notes) total += std::chrono::milliseconds(note.duration_ms);
  return total;
}

std::int16_t cue_sample_i16(float value) {
  // Limiting comes before the cast because 1.0 scales to 32768, one more than the type holds.
  return static_cast<std::int16_t>(std::clamp(value * 32768.0f, -32768.0f, 32767.0f));
}

}  // namespace palvorin::audio
