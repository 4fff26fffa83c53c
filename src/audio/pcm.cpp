/*
 * Builds a WAV header in memory by writing fields at fixed offsets, numbers least significant byte
 * first, so it can be written again once the sample count is known.
 */
#include "audio/pcm.hpp"

#include <cstring>

namespace palvorin::audio {

std::array<std::uint8_t, kWavHeaderBytes> wav_header_16k(std::uint32_t samples) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  auto text = [&](std::size_t at, const char(&four)[5]) { std::memcpy(h.data() + at, four, 4); };
  auto u16 = [&](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto u32 = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint32_t data_bytes = samples * 2;  // 32-bit sizes wrap as the format's fields do
  text(0, "RIFF");
  // Counts the bytes after this field: 16000 samples give 32000 data bytes and 32036 here.
  u32(4, 36 + data_bytes);
  text(8, "WAVE");
  text(12, "fmt ");
  u32(16, 16);
  u16(20, 1);
  u16(22, 1);
  u32(24, kSamplesPerSecond);
  u32(28, kSamplesPerSecond * 2);
  u16(32, 2);
  u16(34, 16);
  text(36, "data");
  u32(40, data_bytes);
  return h;
}

}  // namespace palvorin::audio
