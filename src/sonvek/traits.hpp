// The device layer's own vocabulary: sample formats, what a device offers,
// what a caller asks a stream for, the layer's errors, and what the stream
// callbacks see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace palvorin::sonvek {

enum class SampleFormat : std::uint8_t {
  I8 = 0,
  I16 = 1,
  I24 = 2,
  I32 = 3,
  I64 = 4,
  U8 = 5,
  U16 = 6,
  U32 = 7,
  U64 = 8,
  F32 = 9,
  F64 = 10,
};

// Bytes one sample takes in a buffer (24-bit samples sit in four bytes).
constexpr std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 0;
}

// A buffer range of 0 to this means the limits are unknown.
inline constexpr std::uint32_t kUnknownBufferMax = 4294967295u;

// What an endpoint offers in shared mode.
struct DeviceFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_min = 0;  // frames
  std::uint32_t buffer_max = 0;  // frames
  SampleFormat sample_format = SampleFormat::F32;
  friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

// What a caller asks a stream for. No fixed frame count: the default buffer.
struct StreamParams {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> fixed_buffer_frames;
};

enum class AudioErrorKind {
  DeviceNotAvailable,  // the endpoint went away
  NotSupported,        // a format the layer or the endpoint cannot use
  Backend,             // anything else, with a text
};

// The layer's failure. Its texts are English and never shown to the user.
struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Backend;
  std::string text;
  friend bool operator==(const AudioError&, const AudioError&) = default;
};

// What a capture data callback sees: the platform's buffer, valid only during
// the callback. `samples` = frames × bytes per frame ÷ bytes per sample.
struct SampleBuffer {
  const std::byte* data = nullptr;
  std::size_t samples = 0;
  SampleFormat format = SampleFormat::F32;
};

// What a render data callback fills.
struct SampleBufferMut {
  std::byte* data = nullptr;
  std::size_t samples = 0;
  SampleFormat format = SampleFormat::F32;
};

// A point on the performance-counter time line.
struct StreamInstant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000
  friend bool operator==(const StreamInstant&, const StreamInstant&) = default;
};

struct CaptureTimes {
  StreamInstant callback;
  StreamInstant capture;
};

struct PlaybackTimes {
  StreamInstant callback;
  StreamInstant playback;
};

}  // namespace palvorin::sonvek
