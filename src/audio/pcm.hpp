// The one sample and file format of recordings on disk and on the wire:
// 16-bit signed little-endian PCM, mono, 16 kHz, behind a 44-byte header.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace palvorin::audio {

static_assert(std::endian::native == std::endian::little,
              "samples are stored as they lie in memory");

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kSamplesPerSecond = 16000;

// Clamped to [-1, 1], scaled by 32767 and truncated toward zero; NaN is 0.
inline std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// The header of a mono 16 kHz 16-bit PCM file holding `samples` samples.
std::array<std::uint8_t, kWavHeaderBytes> wav_header_16k(std::uint32_t samples);

}  // namespace palvorin::audio
