/*
 * Checks how a synthesized cue reaches an output: first the buffer-filling callbacks alone, then
 * whole playback through a `wasapi::Host` on a fake audio system. The tests of usable and unusable
 * formats share `play_on`, which runs the cue on its own thread while the calling thread signals
 * the device for buffers, then returns the bytes the device received. For usable formats these are
 * compared with what `synthesize_cue` yields at the same rate and volume, so the path to the
 * output is tested here, not the shape of the sound.
 */
#include "audio/cue_player.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/audio_session.hpp"

namespace palvorin::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeAudioSystem;
using sonvek::SampleBufferMut;
using sonvek::SampleFormat;
namespace as = platform::audio_session;
namespace wasapi = sonvek::wasapi;

std::shared_ptr<CuePlayback> playback(std::vector<float> samples, std::uint16_t channels) {
  auto cue = std::make_shared<CuePlayback>();
  cue->samples = std::make_shared<const std::vector<float>>(std::move(samples));
  cue->channels = channels;
  return cue;
}

TEST(CueCallbacks, EveryChannelGetsTheSampleThenSilence) {
  // Two calls: the frame walk goes on where it stopped; the second buffer
  // runs past the samples and ends in a cut-short frame.
  auto cue = playback({0.05f, -0.05f, 0.25f}, 2);
  std::vector<float> f32(4, 9.0f);
  SampleBufferMut first{reinterpret_cast<std::byte*>(f32.data()), f32.size(), SampleFormat::F32};
  fill_cue_f32(*cue, first);
  EXPECT_EQ(f32, (std::vector<float>{0.05f, 0.05f, -0.05f, -0.05f}));
  std::vector<std::int16_t> i16(5, 9);
  SampleBufferMut second{reinterpret_cast<std::byte*>(i16.data()), i16.size(), SampleFormat::I16};
  fill_cue_i16(*cue, second);
  EXPECT_EQ(i16, (std::vector<std::int16_t>{8192, 8192, 0, 0, 0}));
  // The position counts frames, not samples, and runs on past the end: two frames from the first
  // buffer, then three from the second, the cut-short one included.
  EXPECT_EQ(cue->position, 5u);

  // No channels count as one.
  auto mono = playback({0.05f, -0.05f}, 0);
  std::vector<std::int16_t> out(3, 9);
  SampleBufferMut b{reinterpret_cast<std::byte*>(out.data()), out.size(), SampleFormat::I16};
  fill_cue_i16(*mono, b);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1638, -1638, 0}));
}

TEST(CueCallbacksDeathTest, ABufferOfAnotherFormatIsABrokenContract) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, not
  // just in a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cue = playback({0.1f}, 1);
  std::vector<float> f32(2);
  SampleBufferMut b{reinterpret_cast<std::byte*>(f32.data()), f32.size(), SampleFormat::F32};
  EXPECT_DEATH(fill_cue_i16(*cue, b), "host supplied incorrect sample type");
}

// Starts from the float format and overrides what integer PCM changes. The sizes must agree with
// each other: 44100 Hz, one channel and 16 bits give 2 bytes a frame and 88200 bytes a second.
as::WaveFormat pcm_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  auto f = platform::audio_session::float_mix_format(rate, channels);
  f.sub_format = as::kSubtypePcm;
  f.bits_per_sample = f.valid_bits_per_sample = bits;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

// Plays the start cue on a scripted default output of that mix format,
// asking for buffers while the cue's thread runs; what the output received.
std::vector<std::byte> play_on(const as::WaveFormat& mix, std::vector<std::string>* log = nullptr) {
  auto sys = std::make_shared<FakeAudioSystem>();
  sys->add_device({.id = "out", .flow = wasapi::DataFlow::Render, .mix_format = mix});
  sys->set_default(wasapi::DataFlow::Render, "out");
  wasapi::Host host(sys);
  // Atomic because the cue's thread sets it while this one polls it.
  std::atomic<bool> done{false};
  const auto begun = std::chrono::steady_clock::now();
  std::thread cue([&] {
    play_cue_thread(host, start_cue, kCueVolume);
    done = true;
  });
  // The signals have to go on until the cue's thread has returned, since it plays on buffers that
  // this loop asks for. An unusable output makes the thread return early, which ends the loop as
  // well.
  while (!done) {
    sys->signal("out");
    std::this_thread::sleep_for(5ms);
  }
  cue.join();
  const auto took = std::chrono::steady_clock::now() - begun;
  if (log) *log = sys->log();
  auto out = sys->rendered("out");
  // A cue that was played must hold its thread for at least the play time, 390 ms for the start
  // cue. When nothing was rendered there is no such minimum.
  if (!out.empty()) {
    EXPECT_GE(took, cue_play_time(start_cue));
  }
  return out;
}

TEST(PlayCue, FloatAndSixteenBitOutputsGetTheCueOnEveryChannel) {
  const auto cue = synthesize_cue(start_cue, 48000, kCueVolume);

  const auto f32 = play_on(platform::audio_session::float_mix_format(48000, 2));
  // The 8 extra bytes are one stereo float frame, so the loop can also check that silence follows
  // the last sample: 12960 samples make 103680 bytes, and 103688 are required.
  ASSERT_GE(f32.size(), cue.size() * 2 * sizeof(float) + 8);
  for (std::size_t j = 0; j < cue.size() + 1; ++j) {
    float left, right;
    std::memcpy(&left, f32.data() + j * 8, 4);
    std::memcpy(&right, f32.data() + j * 8 + 4, 4);
    const float want = j < cue.size() ? cue[j] : 0.0f;
    ASSERT_EQ(left, want) << j;
    ASSERT_EQ(right, want) << j;
  }

  const auto cue44 = synthesize_cue(start_cue, 44100, kCueVolume);
  const auto i16 = play_on(pcm_format(44100, 1, 16));
  ASSERT_GE(i16.size(), cue44.size() * 2);
  for (std::size_t j = 0; j < cue44.size(); ++j) {
    std::int16_t v;
    std::memcpy(&v, i16.data() + j * 2, 2);
    ASSERT_EQ(v, cue_sample_i16(cue44[j])) << j;
  }
}

TEST(PlayCue, WithoutAUsableOutputNothingPlays) {
  auto empty = std::make_shared<FakeAudioSystem>();
  wasapi::Host host(empty);
  play_cue_thread(host, start_cue, kCueVolume);  // no default output: returns quietly
  EXPECT_TRUE(empty->log().empty());

  // Integer PCM of these widths is neither float nor 16-bit. The device is there, but no stream
  // may be initialized on it.
  for (std::uint16_t bits : {32, 64}) {
    std::vector<std::string> log;
    EXPECT_TRUE(play_on(pcm_format(48000, 2, bits), &log).empty()) << bits;
    for (const auto& line : log) EXPECT_EQ(line.find("Initialize"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace palvorin::audio
