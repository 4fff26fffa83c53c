/*
 * Checks how device samples become mono floats and how a capture source lives and dies, all on a
 * fake sound system. The downmix tests pass raw frames straight to the conversion. The source
 * tests add a device to the fake system, open a source through a microphone or loopback opener and
 * push packets, which a stream thread converts into a buffer shared with the test. Because that
 * thread works on its own, the tests lock the buffer's mutex and poll until the expected state is
 * reached.
 */
#include "audio/capture_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/fake/audio_session.hpp"
#include "test_support/process.hpp"

namespace palvorin::audio {
namespace {

namespace w = sonvek::wasapi;
namespace as = platform::audio_session;
using namespace std::chrono_literals;
using platform::fake::AudioOp;
using platform::fake::FakeAudioSystem;
using platform::fake::FakePacket;
using platform::audio_session::float_mix_format;
using sonvek::SampleFormat;

// T has to be the type that f names, because the samples are passed on as bare bytes. The size
// given is the number of samples, not of bytes.
template <class T>
std::vector<float> downmix(SampleFormat f, std::uint16_t channels, std::vector<T> in) {
  SampleList list;
  downmix_into(list, channels, f, {reinterpret_cast<const std::byte*>(in.data()), in.size(), f});
  return list.samples;
}

TEST(SourceDownmix, EveryAcceptedFormatBecomesTheMeanOfEachFrame) {
  EXPECT_EQ(downmix<float>(SampleFormat::F32, 2, {0.5f, -0.5f, 1.0f, 0.0f}),
            (std::vector<float>{0.0f, 0.5f}));
  // The last frame holds one sample and is divided by one.
  EXPECT_EQ(downmix<std::int16_t>(SampleFormat::I16, 2, {16384, 16384, -32768}),
            (std::vector<float>{0.5f, -1.0f}));
  // Unsigned samples are centred on 32768: 0 gives (0 - 32768) / 32768 = -1, and 65535 gives 32767
  // / 32768 = 0.9999695.
  EXPECT_EQ(downmix<std::uint16_t>(SampleFormat::U16, 1, {32768, 0, 65535}),
            (std::vector<float>{0.0f, -1.0f, 0.9999695f}));
  EXPECT_EQ(downmix<std::int32_t>(SampleFormat::I32, 1, {std::numeric_limits<std::int32_t>::min()}),
            (std::vector<float>{-1.0f}));
  // A channel count of 0 counts as mono.
  EXPECT_EQ(downmix<float>(SampleFormat::F32, 0, {0.25f, -0.75f}),
            (std::vector<float>{0.25f, -0.75f}));
  // A frame of negative zeros stays negative zero.
  auto z = downmix<float>(SampleFormat::F32, 2, {-0.0f, -0.0f});
  // The sign bit is tested because -0.0f == 0.0f holds, so a plain comparison would not notice a
  // lost sign. A sum that starts at positive zero would lose it.
  EXPECT_TRUE(std::signbit(z.at(0)));
}

// Block size and byte rate have to follow from the bit depth: 16 bits in stereo give 4 bytes per
// frame and 192000 bytes per second.
as::WaveFormat pcm_format(std::uint16_t bits, std::uint16_t channels = 1) {
  as::WaveFormat f = float_mix_format(48000, channels);
  f.bits_per_sample = bits;
  f.valid_bits_per_sample = bits;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = 48000u * f.block_align;
  f.sub_format = as::kSubtypePcm;
  return f;
}

class Sources : public ::testing::Test {
 protected:
  // Adding the device is not enough: the automatic choice goes by the default, so it is set as
  // well.
  void mic(as::WaveFormat format) {
    sys->add_device({.id = "mic", .flow = as::DataFlow::Capture, .mix_format = format});
    sys->set_default(as::DataFlow::Capture, "mic");
  }
  std::shared_ptr<FakeAudioSystem> sys = std::make_shared<FakeAudioSystem>();
  // Members are initialised in the order they are declared, so the system must stay above the host
  // and the host above the devices.
  std::shared_ptr<w::Host> host = std::make_shared<w::Host>(sys);
  MicDevices devices{host, [] { return std::string(); }};
};

TEST_F(Sources, FailureTexts) {
  const std::string open_failed = "Mikrofon liess sich nicht öffnen.";
  EXPECT_EQ(mic_open_failed_text(), open_failed);
  EXPECT_EQ(mic_start_failed_text(), "Mikrofon liess sich nicht starten.");
  struct Case {
    const char* what;
    std::function<void(FakeAudioSystem&)> setup;
    bool loopback;
    std::string expected;
  } cases[] = {
      {"no microphone", [](FakeAudioSystem&) {}, false, "Kein Mikrofon gefunden."},
      {"no output for the computer's sound", [](FakeAudioSystem&) {}, true,
       "Kein Mikrofon gefunden."},
      {"8-bit",
       [](FakeAudioSystem& s) {
         // The 8-bit case is described by the plain PCM tag with no extra bytes behind the header,
         // so the rejection is also tried on the short form of the format.
         auto f = pcm_format(8);
         f.format_tag = as::kWaveFormatPcm;
         f.cb_size = 0;
         s.add_device({.id = "m", .mix_format = f});
         s.set_default(as::DataFlow::Capture, "m");
       },
       false, "Dieses Mikrofon-Format kennt Orlenta noch nicht."},
      {"64-bit integer",
       [](FakeAudioSystem& s) {
         s.add_device({.id = "m", .mix_format = pcm_format(64)});
         s.set_default(as::DataFlow::Capture, "m");
       },
       false, "Dieses Mikrofon-Format kennt Orlenta noch nicht."},
      {"format unreadable",
       [](FakeAudioSystem& s) {
         // The device itself has a usable format; it is the injected failure of the query that
         // makes the opening fail.
         s.add_device({.id = "m", .mix_format = float_mix_format(48000, 1)});
         s.set_default(as::DataFlow::Capture, "m");
         s.fail(AudioOp::GetMixFormat, as::kFail);
       },
       false, open_failed},
      {"stream not built",
       [](FakeAudioSystem& s) {
         s.add_device(
             {.id = "o", .flow = as::DataFlow::Render, .mix_format = float_mix_format(48000, 2)});
         s.set_default(as::DataFlow::Render, "o");
         s.fail(AudioOp::Initialize, as::kFail);
       },
       true, open_failed},
  };
  for (const auto& c : cases) {
    // A fresh system for each case, so that devices and injected failures do not reach the next
    // one.
    auto s = std::make_shared<FakeAudioSystem>();
    c.setup(*s);
    auto h = std::make_shared<w::Host>(s);
    auto opener = c.loopback ? loopback_opener(h) : mic_opener({h, [] { return std::string(); }});
    auto source = open_capture_source(opener);
    ASSERT_FALSE(source.has_value()) << c.what;
    EXPECT_EQ(source.error(), c.expected) << c.what;
    // The cases use just these two device ids, so a sum of zero means a failed opening has left no
    // client behind.
    EXPECT_EQ(s->live_clients("m") + s->live_clients("o"), 0) << c.what;
  }
  // A stream thread that ends without a report.
  auto ended = spawn_stream_thread(
      SourceShared{}, []() -> std::optional<w::AudioDevice> { throw std::runtime_error("x"); },
      false);
  // The function that picks the device throws on the stream thread, before anything is reported.
  // The caller still gets an error and does not wait forever.
  EXPECT_EQ(ended.error(), "Mikrofon liess sich nicht starten.");
}

// Frames are interleaved, left before right, with 4 bytes per float: 480 frames make 3840 bytes.
std::vector<std::byte> stereo_packet(float left, float right, std::size_t frames) {
  std::vector<float> f;
  for (std::size_t i = 0; i < frames; ++i) f.insert(f.end(), {left, right});
  std::vector<std::byte> bytes(f.size() * 4);
  std::memcpy(bytes.data(), f.data(), bytes.size());
  return bytes;
}

TEST_F(Sources, ARunningSourceDeliversUntilItsDeviceGoesAndStopsWhenDropped) {
  mic(float_mix_format(48000, 2));
  auto opened = open_capture_source(mic_opener(devices));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Held in an optional so that the test can drop the source in the middle with reset().
  std::optional<CaptureSource> source = std::move(*opened);
  EXPECT_EQ(source->device_name, "Mikrofon");
  EXPECT_EQ(source->resampler.rate, 48000u);
  // Nothing yet: none, and the resampler is not touched.
  auto before = source->resampler.history;
  // An empty buffer gives no value rather than an empty list, and the resampler's history stays as
  // it was, so idle passes do not disturb the sound that follows.
  EXPECT_EQ(drain_source(*source), std::nullopt);
  EXPECT_EQ(source->resampler.history, before);

  sys->push_packet("mic", {stereo_packet(0.5f, 0.1f, 4800), 4800});
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(source->shared.buffer->mu);
    return source->shared.buffer->samples.size() == 4800;
  }));
  {
    std::lock_guard lock(source->shared.buffer->mu);
    // Two channels become one sample per frame with their mean, (0.5 + 0.1) / 2 = 0.3, so 4800
    // stereo frames fill the buffer with 4800 samples.
    EXPECT_FLOAT_EQ(source->shared.buffer->samples.back(), 0.3f);
  }
  sys->push_packet("mic", {stereo_packet(0.5f, 0.1f, 480), 480});
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(source->shared.buffer->mu);
    return source->shared.buffer->samples.size() == 5280;
  }));
  // Losing the device marks the source dead but keeps the samples already received, which can
  // still be drained.
  sys->remove_device("mic");
  ASSERT_TRUE(testing::eventually([&] { return source->is_dead(); }));
  auto drained = drain_source(*source);  // what came before the error
  ASSERT_TRUE(drained.has_value());
  // 5280 samples at 48 kHz are about 1760 at 16 kHz. The first packet alone would give 1600, so a
  // larger number shows that the second is included, with some room for what the resampler holds
  // back.
  EXPECT_GT(drained->size(), 1600u);
  EXPECT_EQ(drain_source(*source), std::nullopt);

  // Dropping returns at once; the stream thread closes the stream by itself.
  auto t0 = std::chrono::steady_clock::now();
  source.reset();
  // The drop must not wait for the stream thread, so the client's end is polled for separately
  // below.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(testing::eventually([&] { return sys->live_clients("mic") == 0; }));
}

}  // namespace
}  // namespace palvorin::audio
