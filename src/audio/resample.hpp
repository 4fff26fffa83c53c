// The two signal blocks every recording passes on its way to 16 kHz mono:
// a windowed-sinc low-pass at 8 kHz followed by linear interpolation, and
// the 80 Hz high-pass of dictation audio. Both keep their state between
// blocks, so a stream cut into blocks of any size gives the same samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace palvorin::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

struct Resampler {
  std::vector<float> taps;      // odd count N, adding up to 1
  std::vector<float> history;   // the last N - 1 input samples
  std::vector<float> filtered;  // filter outputs the interpolation has not used up
  double position = 0.0;        // fractional read position into `filtered`
  std::uint64_t skip = 0;       // filter outputs still to drop (the filter's delay)
  std::uint32_t rate = 1;       // input rate in Hz; never 0
};

// A resampler from `rate` Hz (0 counts as 1) to 16 kHz, with zero history.
Resampler new_resampler(std::uint32_t rate);

// The 16 kHz samples for the next block of input. Up to (N - 1) / 2 input
// samples and the last filter output stay held back for the next call; a
// caller that needs the tail feeds zeros after its input.
std::vector<float> resample_to_16k(Resampler& r, std::span<const float> input);

// Second-order Butterworth high-pass at 80 Hz for 16 kHz audio (direct form I).
struct HighPass80 {
  float a1 = -1.95557833f;
  float a2 = 0.95654368f;
  float x1 = 0, x2 = 0;
  float y1 = 0, y2 = 0;
  float b0 = 0.97803050f;
  float b1 = -1.95606101f;
  float b2 = 0.97803050f;

  // Filters `block` in place. A sample that is not finite enters as 0: one
  // NaN would otherwise stay in the feedback and silence everything after it.
  void process(std::span<float> block);
  // Forgets the last two inputs and outputs (a paused recording starts over).
  void reset() { x1 = x2 = y1 = y2 = 0; }
};

}  // namespace palvorin::audio
