/*
 * Drives the WASAPI-style stream layer against a fake audio system that keeps a log of device
 * calls, holds queued packets and can be told to fail. A test builds a run from a device and
 * parameters, opens it as a stream with callbacks, plays it, then pushes packets or signals the
 * device. The callbacks run on the stream's thread and store what they get in a mutex-guarded
 * recorder, on which the test thread waits. Fake clock values are in units of 100 ns, which makes
 * the expected instants exact. The last tests check the time arithmetic alone, without a device.
 */
#include "sonvek/host/wasapi/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "platform/fake/audio_session.hpp"
#include "sonvek/print.hpp"

namespace palvorin::sonvek::wasapi {
namespace {

using namespace std::chrono_literals;
using platform::fake::AudioOp;
using platform::fake::FakeAudioSystem;
using platform::fake::FakePacket;
using platform::audio_session::float_mix_format;

// What the stream thread reported, for the test thread to wait on.
class Reports {
 public:
  // Takes the bytes by value because the device buffer behind them belongs to the stream; the
  // callback hands over its own copy, which is moved into the list.
  void data(std::vector<std::byte> bytes, StreamInstant first, StreamInstant second,
            std::size_t samples) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(bytes), first, second, samples});
    cv_.notify_all();
  }
  void error(const AudioError& e) {
    std::lock_guard lock(mu_);
    errors_.push_back(e);
    cv_.notify_all();
  }
  // The second instant is the capture time for input streams and the playback time for output
  // streams. Output calls leave bytes empty.
  struct Call {
    std::vector<std::byte> bytes;
    StreamInstant callback, other;
    std::size_t samples;
  };
  // Waits up to two seconds for n data calls; all calls so far.
  std::vector<Call> wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout this returns fewer than n calls rather than failing, so callers assert the size
    // before indexing. With n = 0 the condition holds at once, which makes it a plain snapshot for
    // checking that nothing has arrived.
    cv_.wait_for(lock, 2s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Same waiting rule as wait_calls, including the immediate snapshot for n = 0.
  std::vector<AudioError> wait_errors(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return errors_.size() >= n; });
    return errors_;
  }

 private:
  // Guards both lists, and the one condition variable serves both; hence notify_all, and each
  // waiter checks the size of its own list.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<AudioError> errors_;
};

// One stereo output and one mono input, both defaults with a 48000 Hz float mix format. The stream
// callbacks capture this, so a stream must end before the fixture does; the tests keep streams as
// locals of the test body, which are destroyed first.
class Streams : public ::testing::Test {
 protected:
  Streams() {
    sys->add_device({.id = "out", .flow = DataFlow::Render, .mix_format = float_mix_format(48000, 2)});
    sys->add_device({.id = "mic", .flow = DataFlow::Capture, .mix_format = float_mix_format(48000, 1)});
    sys->set_default(DataFlow::Render, "out");
    sys->set_default(DataFlow::Capture, "mic");
  }
  // Dereferences without a check, so it needs a default device for the flow, which the constructor
  // sets.
  AudioDevice device(DataFlow flow) { return *default_device(host, flow); }
  // Counts log lines equal to the whole text, not lines containing it; a changed flag or duration
  // therefore counts as no match.
  int count(const std::string& line) {
    auto log = sys->log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }
  AudioStream open_capture(DataFlow flow, std::uint16_t channels = 1) {
    auto run =
        build_capture_stream(device(flow), {channels, 48000, std::nullopt}, SampleFormat::F32);
    // ASSERT_TRUE would need a void function, so a failed build is recorded here without leaving
    // the helper.
    EXPECT_TRUE(run.has_value());
    return open_input_stream(
        std::move(*run),
        [this](const SampleBuffer& b, const CaptureTimes& t) {
          // The sample count already includes every channel, so no channel factor appears: 480
          // mono F32 samples give 480 * 4 = 1920 bytes.
          std::vector<std::byte> bytes(b.data, b.data + b.samples * sample_size(b.format));
          reports.data(std::move(bytes), t.callback, t.capture, b.samples);
        },
        [this](const AudioError& e) { reports.error(e); });
  }
  AudioStream open_render(std::byte fill) {
    auto run =
        build_render_stream(device(DataFlow::Render), {2, 48000, std::nullopt}, SampleFormat::F32);
    EXPECT_TRUE(run.has_value());
    return open_output_stream(
        std::move(*run),
        [this, fill](SampleBufferMut& b, const PlaybackTimes& t) {
          // Every byte gets the fill value, which lets the test recognise the output in the fake
          // without decoding floats.
          std::memset(b.data, static_cast<int>(fill), b.samples * sample_size(b.format));
          reports.data({}, t.callback, t.playback, b.samples);
        },
        [this](const AudioError& e) { reports.error(e); });
  }

  // Must stay declared before host, which is initialised from it.
  std::shared_ptr<FakeAudioSystem> sys = std::make_shared<FakeAudioSystem>();
  Host host{sys};
  Reports reports;
};

// Capturing from the render endpoint is loopback and adds 0x20000 to the 0x40000 that the other
// two streams use. The duration is in 100 ns units: 480 frames at 48000 Hz are 10 ms, so 100000;
// without a requested size it is 0.
TEST_F(Streams, InitialiseFlagsFollowTheKindAndTheEndpoint) {
  ASSERT_TRUE(
      build_capture_stream(device(DataFlow::Render), {2, 48000, std::nullopt}, SampleFormat::F32));
  ASSERT_TRUE(build_capture_stream(device(DataFlow::Capture), {1, 48000, 480u}, SampleFormat::I16));
  ASSERT_TRUE(
      build_render_stream(device(DataFlow::Render), {2, 44100, std::nullopt}, SampleFormat::F32));
  EXPECT_EQ(
      sys->log(),
      (std::vector<std::string>{
          "Activate out", "IsFormatSupported out", "Initialize out flags=0x60000 duration=0",
          "Activate mic", "IsFormatSupported mic", "Initialize mic flags=0x40000 duration=100000",
          "Activate out", "IsFormatSupported out", "Initialize out flags=0x40000 duration=0"}));
}

// Covers two kinds of refusal: sample formats the layer does not take, and a format the device
// itself declines.
TEST_F(Streams, FormatsThatCannotBeUsedAreRefusedBeforeInitialising) {
  for (auto format : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U16, SampleFormat::U32,
                      SampleFormat::U64, SampleFormat::F64}) {
    auto run = build_capture_stream(device(DataFlow::Capture), {1, 48000, std::nullopt}, format);
    EXPECT_EQ(run.error().kind, AudioErrorKind::NotSupported);
    auto out = build_render_stream(device(DataFlow::Render), {2, 48000, std::nullopt}, format);
    EXPECT_EQ(out.error().kind, AudioErrorKind::NotSupported);
  }
  // The device now answers kFalse and offers another format as its nearest match. That offer must
  // count as a refusal, not as permission to go on with a different rate.
  sys->set_support(as::kFalse, float_mix_format(44100, 2));
  EXPECT_EQ(
      build_capture_stream(device(DataFlow::Capture), {1, 48000, std::nullopt}, SampleFormat::F32)
          .error()
          .kind,
      AudioErrorKind::NotSupported);
  // These are the exact lines the builds above would have logged, since all of them use the
  // default size and none is loopback.
  EXPECT_EQ(count("Initialize mic flags=0x40000 duration=0") +
                count("Initialize out flags=0x40000 duration=0"),
            0);
  // A client activated for the format question must be released again on refusal.
  EXPECT_EQ(sys->live_clients("mic") + sys->live_clients("out"), 0);
}

TEST_F(Streams, BuildFailuresAndTheirTexts) {
  const std::string fail = "Unspecified error (0x80004005)";
  // An invalidated device maps to DeviceNotAvailable with an empty text, other codes to Backend.
  // The text carries a prefix for some steps, and GetBufferSize has one for render but not for
  // capture. A code without a known description, such as 0x80041234, appears as the bare number.
  struct Case {
    bool capture;
    AudioOp op;
    as::HResult code;
    AudioError expected;
  } cases[] = {
      {true, AudioOp::Activate, as::kDeviceInvalidated, {AudioErrorKind::DeviceNotAvailable, ""}},
      {true, AudioOp::Initialize, as::kFail, {AudioErrorKind::Backend, fail}},
      {false,
       AudioOp::Initialize,
       as::kDeviceInvalidated,
       {AudioErrorKind::DeviceNotAvailable, ""}},
      {true, AudioOp::GetBufferSize, as::kFail, {AudioErrorKind::Backend, fail}},
      {false,
       AudioOp::GetBufferSize,
       as::kFail,
       {AudioErrorKind::Backend, "failed to obtain buffer size: " + fail}},
      {true,
       AudioOp::SetEventHandle,
       as::code(0x80041234),
       {AudioErrorKind::Backend, "failed to call SetEventHandle: 0x80041234"}},
      {true,
       AudioOp::CaptureService,
       as::kFail,
       {AudioErrorKind::Backend, "failed to build capture client: " + fail}},
      {true,
       AudioOp::CaptureService,
       as::kDeviceInvalidated,
       {AudioErrorKind::DeviceNotAvailable, ""}},
      {false,
       AudioOp::RenderService,
       as::kFail,
       {AudioErrorKind::Backend, "failed to build render client: " + fail}},
      {false,
       AudioOp::ClockService,
       as::kFail,
       {AudioErrorKind::Backend, "failed to build audio clock: " + fail}},
  };
  // A new fake system per case keeps an injected failure and its leftover clients from reaching
  // the next one.
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeAudioSystem>();
    s->add_device({.id = "d",
                   .flow = c.capture ? DataFlow::Capture : DataFlow::Render,
                   .mix_format = float_mix_format(48000, 1)});
    s->set_default(c.capture ? DataFlow::Capture : DataFlow::Render, "d");
    s->fail(c.op, c.code);
    Host h(s);
    auto d = *default_device(h, c.capture ? DataFlow::Capture : DataFlow::Render);
    StreamParams params{1, 48000, std::nullopt};
    auto run = c.capture ? build_capture_stream(d, params, SampleFormat::F32)
                         : build_render_stream(d, params, SampleFormat::F32);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.expected);
    EXPECT_EQ(s->live_clients("d"), 0);  // everything obtained so far is released
  }
  // Attaching the event fails as the backend even when the device went.
  sys->fail(AudioOp::SetEventHandle, as::kDeviceInvalidated);
  EXPECT_EQ(
      build_capture_stream(device(DataFlow::Capture), {1, 48000, std::nullopt}, SampleFormat::F32)
          .error()
          .kind,
      AudioErrorKind::Backend);
}

// The packet is queued before play, so its later arrival also shows that it was kept and not
// dropped.
TEST_F(Streams, CapturePacketsReachTheCallbackUnchangedOnlyAfterPlay) {
  // 20,000,000 units of 100 ns are 2 s, the callback instant expected below. The packet's own
  // time, 123,456,789 units, is 12 s and 345,678,900 ns.
  sys->set_clock(20'000'000);
  AudioStream stream = open_capture(DataFlow::Capture);
  std::vector<std::byte> silent(480 * 4, std::byte{0x5A});  // flagged silent, delivered as it is
  sys->push_packet("mic", {silent, 480, as::kBufferFlagsSilent | as::kBufferFlagsDataDiscontinuity,
                           123'456'789});
  // Gives a thread that wrongly started early time to deliver; without the pause the empty check
  // could pass by luck.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(reports.wait_calls(0).empty());

  ASSERT_TRUE(play_stream(stream));
  auto calls = reports.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, silent);
  EXPECT_EQ(calls[0].samples, 480u);
  EXPECT_EQ(calls[0].other, (StreamInstant{12, 345'678'900}));
  EXPECT_EQ(calls[0].callback, (StreamInstant{2, 0}));
  // The report can arrive while the packet is still held, so the stream is closed before the log
  // is searched for the release.
  close_stream(stream);
  EXPECT_EQ(count("ReleaseBuffer mic frames=480"), 1);
}

// Frames and samples differ here: 100 frames of two 4-byte channels are 800 bytes and must be
// reported as 200 samples.
TEST_F(Streams, LoopbackSamplesCountEveryChannel) {
  AudioStream stream = open_capture(DataFlow::Render, 2);
  ASSERT_TRUE(play_stream(stream));
  sys->push_packet("out", {std::vector<std::byte>(100 * 8), 100, 0, 0});
  auto calls = reports.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, 200u);
}

// A repeated play succeeds without a second Start, and closing ends the stream without a Stop
// call. Play on a closed stream fails.
TEST_F(Streams, PlayTwiceStartsOnceAndTerminateDoesNotStop) {
  AudioStream stream = open_capture(DataFlow::Capture);
  ASSERT_TRUE(play_stream(stream));
  ASSERT_TRUE(play_stream(stream));
  close_stream(stream);
  EXPECT_EQ(count("Start mic"), 1);
  EXPECT_EQ(count("Stop mic"), 0);
  EXPECT_FALSE(play_stream(stream));
}

// The number of frames to fill is the buffer size less the padding: 480 - 480 = 0 brings no
// callback, 480 - 0 brings one for 480 frames. Playback lies 480 / 48000 s = 10 ms after the
// callback time of 5 s.
TEST_F(Streams, RenderFillsTheFreeFramesWithTheirPlaybackTime) {
  sys->set_clock(50'000'000);
  sys->set_padding("out", 480);  // the whole buffer: nothing to fill
  AudioStream stream = open_render(std::byte{0x11});
  ASSERT_TRUE(play_stream(stream));
  sys->signal("out");
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(reports.wait_calls(0).empty());

  sys->set_padding("out", 0);
  sys->signal("out");
  auto calls = reports.wait_calls(1);
  // At least one, not exactly one: the padding stays 0, so a further wake-up would fill the buffer
  // again.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, 960u);  // 480 frames of two channels
  EXPECT_EQ(calls[0].callback, (StreamInstant{5, 0}));
  EXPECT_EQ(calls[0].other, (StreamInstant{5, 10'000'000}));
  close_stream(stream);
  auto rendered = sys->rendered("out");
  // Each fill writes 480 frames of 8 bytes, so the total must be a multiple of 3840 however many
  // fills took place.
  ASSERT_EQ(rendered.size() % (480 * 8), 0u);
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.front(), std::byte{0x11});
  EXPECT_EQ(rendered.back(), std::byte{0x11});
}

TEST_F(Streams, AnErrorEndsTheStreamOnce) {
  AudioStream stream = open_capture(DataFlow::Capture);
  ASSERT_TRUE(play_stream(stream));
  sys->remove_device("mic");
  auto errors = reports.wait_errors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, AudioErrorKind::DeviceNotAvailable);
  // The thread has ended: play fails, close returns without waiting.
  for (int i = 0; i < 100 && play_stream(stream); ++i) std::this_thread::sleep_for(5ms);
  // The error report can arrive a moment before play begins to fail, which is why the loop above
  // polls, for about 500 ms at most.
  EXPECT_FALSE(play_stream(stream));
  close_stream(stream);
  std::this_thread::sleep_for(30ms);
  // After the pause a second report would have shown up; asking for 0 errors reads the list
  // without waiting.
  EXPECT_EQ(reports.wait_errors(0).size(), 1u);
}

TEST_F(Streams, AFailingStartIsReportedThroughTheErrorCallback) {
  sys->fail(AudioOp::Start, as::kServiceNotRunning);
  AudioStream stream = open_capture(DataFlow::Capture);
  // Play succeeds even though the device refuses to start, so a caller learns of this failure from
  // the error callback alone.
  ASSERT_TRUE(play_stream(stream));
  auto errors = reports.wait_errors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            (AudioError{AudioErrorKind::Backend, "The audio service is not running (0x88890010)"}));
}

TEST_F(Streams, DroppingAnOpenStreamEndsItsThread) {
  {
    AudioStream stream = open_capture(DataFlow::Capture);
    ASSERT_TRUE(play_stream(stream));
  }
  // Read straight after the scope ends, with no pause: the destructor must have released the
  // client by the time it returns, even without close_stream.
  EXPECT_EQ(sys->live_clients("mic"), 0);
}

TEST(StreamClock, InstantsFromPositionsAndPlaybackTimes) {
  EXPECT_EQ(instant_from_100ns(123'456'789), (StreamInstant{12, 345'678'900}));
  EXPECT_EQ(instant_from_100ns(0), (StreamInstant{0, 0}));
  // The second case carries into the seconds: 995 ms + 10 ms = 1005 ms, so 7 s becomes 8 s and 5
  // ms. 96000 frames at 48000 Hz add two whole seconds, and 0 frames leave the instant as it was.
  struct Case {
    StreamInstant callback;
    std::uint32_t frames, rate;
    StreamInstant expected;
  } cases[] = {
      {{7, 0}, 480, 48000, {7, 10'000'000}},
      {{7, 995'000'000}, 480, 48000, {8, 5'000'000}},
      {{1, 0}, 96000, 48000, {3, 0}},
      {{1, 500}, 0, 44100, {1, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(playback_instant(c.callback, c.frames, c.rate), c.expected);
}

TEST(StreamClockDeathTest, PlaybackBeyondTheRepresentableRangeIsABrokenContract) {
  // This style runs the test binary afresh for the child process instead of going on from a bare
  // fork, which matters because other tests here use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 48000 frames at 48000 Hz add one second to the largest 64-bit value, which must end the
  // process with code 101 and this message on stderr instead of wrapping round.
  EXPECT_EXIT(playback_instant({std::numeric_limits<std::int64_t>::max(), 0}, 48000, 48000),
              testing::ExitedWithCode(101),
              "`playback` occurs beyond representation supported by `StreamInstant`");
}

}  // namespace
}  // namespace palvorin::sonvek::wasapi
