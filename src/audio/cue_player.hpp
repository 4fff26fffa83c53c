// Playing a cue once on the default output, on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/cues.hpp"
#include "sonvek/host/wasapi/device.hpp"
#include "sonvek/traits.hpp"

namespace palvorin::audio {

// What a playing cue shares with its stream's thread: the samples (read
// only), how far they are played, and the output's channel count.
struct CuePlayback {
  std::shared_ptr<const std::vector<float>> samples;
  std::mutex position_lock;
  std::size_t position = 0;
  std::uint16_t channels = 1;
};

// The render callbacks for 32-bit float and 16-bit outputs: every channel of
// a frame gets the next sample; past the end, silence.
void fill_cue_f32(CuePlayback& cue, sonvek::SampleBufferMut& buffer);
void fill_cue_i16(CuePlayback& cue, sonvek::SampleBufferMut& buffer);

// Synthesises the cue for the default output, plays it and closes the stream
// once the output has sounded it all: after cue_play_time at the least, and
// while the output's clock has not reached the cue's end, up to a few
// seconds longer. Outputs that take neither 32-bit float nor 16-bit samples,
// and every failure on the way, play nothing.
void play_cue_thread(sonvek::wasapi::Host& host, std::span<const CueNote> notes, float volume);

}  // namespace palvorin::audio
