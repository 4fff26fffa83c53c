// The device layer on a real sound server: the harness's test microphone
// and output, and private servers that a test may stop, kill and restart.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>

#include "platform/audio_session.hpp"
#include "sonvek/host/wasapi/device.hpp"
#include "sonvek/host/wasapi/stream.hpp"
#include "sonvek/print.hpp"
#include "test_support/process.hpp"
#include "test_support/sound.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::sonvek::wasapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::environment;
using testing::PrivateServer;
using testing::seconds_of;
using testing::shell;
using testing::Sine;
using testing::tone;

// Channel 0 of every packet a capture stream delivers.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
  // stream. Packets are read as floats, which holds for streams built with F32.
  InputCallback callback(std::uint16_t channels) {
    return [this, channels](const SampleBuffer& b, const CaptureTimes&) {
      const auto* f = reinterpret_cast<const float*>(b.data);
      std::lock_guard lock(mu_);
      // Samples of a frame lie side by side, so stepping by the channel count picks the first of
      // each: 0, 2, 4 for stereo.
      for (std::size_t i = 0; i < b.samples; i += channels) samples_.push_back(f[i]);
      // Counted in frames, so the value can be compared with a sample rate whatever the number of
      // channels.
      largest_packet_ = std::max(largest_packet_, b.samples / channels);
      cv_.notify_all();
    };
  }
  // Collects every error instead of keeping the first, so that a test can check how many had come.
  ErrorCallback on_error() {
    return [this](const AudioError& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until the recording holds `seconds` of the sine; how much it holds.
  double wait_for(Sine sine, double seconds, int rate, std::chrono::milliseconds limit = 6s) {
    std::unique_lock lock(mu_);
    // Set inside the wait's condition, so after a timeout it still holds the last measurement and
    // the failed check shows how much was heard.
    double heard = 0;
    // Each packet wakes the wait, which then measures the whole recording again under the lock;
    // packets arriving meanwhile wait for it.
    cv_.wait_for(lock, limit,
                 [&] { return (heard = seconds_of(samples_, rate, sine)) >= seconds; });
    return heard;
  }
  // Returns a copy, empty if nothing went wrong within the limit.
  std::vector<AudioError> wait_for_error(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !errors_.empty(); });
    return errors_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  std::size_t largest_packet() {
    std::lock_guard lock(mu_);
    return largest_packet_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // One value per frame, kept for the whole life of the recorder, because the search for the sine
  // covers everything heard so far.
  std::vector<float> samples_;
  std::vector<AudioError> errors_;
  std::size_t largest_packet_ = 0;
};

std::vector<std::string> capture_names(Host& host) {
  std::vector<std::string> names;
  auto list = device_list(host);
  // A list that fails counts as a failure here, so an empty result in a passing test means that
  // listing worked and found nothing.
  EXPECT_TRUE(list.has_value());
  if (!list) return names;
  while (auto d = device_list_next(*list)) names.push_back(device_friendly_name(*d).value_or("?"));
  return names;
}

std::optional<AudioDevice> capture_named(Host& host, const std::string& name) {
  auto list = device_list(host);
  if (!list) return std::nullopt;
  while (auto d = device_list_next(*list)) {
    // A device whose name cannot be read compares unequal and is passed over, so the search goes
    // on to the next one.
    if (device_friendly_name(*d) == name) return d;
  }
  return std::nullopt;
}

// A capture stream in the device's own format, playing.
AudioStream start_capture(const AudioDevice& device, const DeviceFormat& format, Recorder& rec) {
  // Rate and channels follow the device, but the sample type is fixed to F32 because Recorder
  // reads floats.
  auto run = build_capture_stream(device, {format.channels, format.sample_rate, std::nullopt},
                                  SampleFormat::F32);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().text);
  AudioStream stream =
      open_input_stream(std::move(*run), rec.callback(format.channels), rec.on_error());
  EXPECT_TRUE(play_stream(stream));
  return stream;
}

class HarnessServer : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_OUTSIDE_HARNESS(); }
  // Built before SetUp runs, so it comes into being even for a test that is then skipped.
  Host host{platform::audio_session::pulse_audio_system()};
};

TEST_F(HarnessServer, DeviceListShowsTheMicrophoneByItsDescriptionAndNoMonitor) {
  auto names = capture_names(host);
  // Looks for the one name instead of comparing the list, since the server may have other sources.
  EXPECT_NE(std::find(names.begin(), names.end(), "Harness-Mikrofon"), names.end());
  // The server has the loopback of its output as a source; we do not list it.
  ASSERT_EQ(shell("pactl list sources | grep -c 'Description: Monitor of Harness-Ausgabe'"), "1");
  for (const auto& n : names) EXPECT_NE(n, "Monitor of Harness-Ausgabe");

  auto mic = default_device(host, DataFlow::Capture);
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(device_friendly_name(*mic), "Harness-Mikrofon");
  auto out = default_device(host, DataFlow::Render);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(device_friendly_name(*out), "Harness-Ausgabe");
  // Asked of the device itself, not inferred from the flow it was looked up with.
  EXPECT_EQ(endpoint_data_flow(*out), DataFlow::Render);
}

TEST_F(HarnessServer, MixFormatIsFloatAtTheDevicesRateAndChannels) {
  auto mic = default_device(host, DataFlow::Capture);
  ASSERT_TRUE(mic.has_value());
  auto format = default_input_config(*mic);
  ASSERT_TRUE(format.has_value()) << format.error().text;
  EXPECT_EQ(format->sample_format, SampleFormat::F32);
  EXPECT_EQ(format->sample_rate, 48000u);
  EXPECT_EQ(format->channels, 1);
  EXPECT_EQ(default_output_config(*mic).error().kind, AudioErrorKind::NotSupported);

  // A 24-bit device is offered as float: the server converts.
  std::string module = shell(
      "pactl load-module module-null-source source_name=dtest_s24 format=s24le rate=96000 "
      "channels=2 "
      "description=Studio-Mikrofon");
  // The number printed by pactl is needed to unload the module again; nothing printed means that
  // it was not loaded.
  ASSERT_FALSE(module.empty());
  auto studio = capture_named(host, "Studio-Mikrofon");
  // A missing device becomes an error value instead of ending the test here, so the module is
  // unloaded before the comparison can fail.
  auto studio_format = studio ? default_input_config(*studio) : std::unexpected(AudioError{});
  shell("pactl unload-module " + module);
  // The server states no buffer limits, so the range is the unknown one, and the format is float
  // although the source has 24 bits.
  EXPECT_EQ(studio_format, (DeviceFormat{2, 96000, 0, kUnknownBufferMax, SampleFormat::F32}));
}

TEST_F(HarnessServer, AToneIntoTheTestMicrophoneArrivesInACaptureStream) {
  auto mic = default_device(host, DataFlow::Capture);
  ASSERT_TRUE(mic.has_value());
  auto format = *default_input_config(*mic);
  Recorder rec;
  // Recording has to run before the tone is played, or its beginning would be lost.
  AudioStream stream = start_capture(*mic, format, rec);

  testing::play_into_test_mic(tone(0.5, 1000, 0.5));

  // Half a second is played and 0.4 s must be found, which leaves room for a blurred start and
  // end.
  EXPECT_GE(rec.wait_for({1000, 0.5}, 0.4, 48000), 0.4);
  close_stream(stream);
}

TEST_F(HarnessServer, LoopbackOfTheOutputDeliversWhatIsPlayed) {
  auto out = default_device(host, DataFlow::Render);
  ASSERT_TRUE(out.has_value());
  auto format = *default_output_config(*out);
  Recorder rec;
  // Capturing from an output device records what it plays, so the same helper serves for both
  // directions.
  AudioStream stream = start_capture(*out, format, rec);

  testing::TempDir dir;
  auto raw = dir.path() / "tone.raw";
  auto pcm = tone(0.6, 500, 0.4);
  // The unnamed stream is closed at the end of this statement, so the player finds a complete
  // file. Each sample takes two bytes.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  testing::ChildProcess player("/usr/bin/paplay",
                               {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                "--device=" + shell("pactl get-default-sink"), raw.string()},
                               environment());
  EXPECT_EQ(player.wait(10s), 0) << player.err();

  // The file has 48000 Hz, but the recording is measured at the rate of the stream, to which the
  // server converts.
  EXPECT_GE(rec.wait_for({500, 0.4}, 0.5, static_cast<int>(format.sample_rate)), 0.5);
  close_stream(stream);
  // Packets of a few tens of ms, not the server's default of seconds: a
  // stop waits 120 ms for the last words to arrive.
  EXPECT_LE(rec.largest_packet(), format.sample_rate / 10);
}

TEST_F(HarnessServer, PlaybackToTheOutputIsHeardOnItsMonitor) {
  auto out = default_device(host, DataFlow::Render);
  ASSERT_TRUE(out.has_value());
  auto format = *default_output_config(*out);
  // PulseAudio names the loopback source of a sink after the sink, with ".monitor" added.
  std::string monitor = shell("pactl get-default-sink") + ".monitor";
  testing::ChildProcess recorder("/usr/bin/parec",
                                 {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                  "--latency-msec=20", "--device=" + monitor},
                                 environment());
  std::this_thread::sleep_for(300ms);  // the recorder connects

  auto run = build_render_stream(*out, {format.channels, format.sample_rate, std::nullopt},
                                 SampleFormat::F32);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  double phase = 0;
  // The angle per frame for 750 Hz; at 48000 Hz one period takes 64 frames. The phase lives
  // outside the callback so that the sine runs on smoothly from one packet to the next.
  const double step = 2 * std::numbers::pi * 750 / format.sample_rate;
  // Atomic because the stream's callback adds to it while the test runs on its own thread.
  std::atomic<std::size_t> frames_written{0};
  std::vector<AudioError> errors;
  AudioStream stream = open_output_stream(
      std::move(*run),
      [&](SampleBufferMut& b, const PlaybackTimes&) {
        auto* f = reinterpret_cast<float*>(b.data);
        for (std::size_t i = 0; i < b.samples; i += format.channels) {
          for (std::size_t c = 0; c < format.channels; ++c)
            f[i + c] = static_cast<float>(0.3 * std::sin(phase));
          // Moves on once per frame, after all channels have received the same value.
          phase += step;
        }
        frames_written += b.samples / format.channels;
      },
      [&](const AudioError& e) { errors.push_back(e); });
  auto heard_so_far = [&] {
    // Everything the recorder has written so far; a half sample at the end is dropped by the
    // division by two.
    std::string bytes = recorder.out();
    std::vector<float> heard(bytes.size() / 2);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      std::int16_t v;
      // Copied, because the bytes of a string need not be aligned for 16-bit reads.
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      heard[i] = v / 32768.0f;
    }
    return seconds_of(heard, 48000, {750, 0.3});
  };
  // Taken before playing starts, so the elapsed time is never shorter than the time the stream
  // had.
  auto t0 = Clock::now();
  ASSERT_TRUE(play_stream(stream));
  // An idle null sink has rendered up to two seconds ahead and takes that
  // long to start consuming a new stream.
  double seconds = 0;
  // The result is not checked here: the stream is closed first and the seconds are compared at the
  // end, so a failure does not skip the closing.
  testing::eventually([&] { return (seconds = heard_so_far()) >= 0.5; }, 6s);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  close_stream(stream);
  EXPECT_TRUE(errors.empty());
  // Written in step with the device, not ahead of it.
  EXPECT_LT(frames_written.load(), format.sample_rate * (elapsed + 0.2));
  EXPECT_GE(seconds, 0.5);
}

TEST_F(HarnessServer, AMicrophoneThatGoesFailsItsStreamAsDeviceNotAvailable) {
  std::string module = shell(
      "pactl load-module module-null-source source_name=dtest_gone "
      "description=Wegwerf-Mikrofon");
  ASSERT_FALSE(module.empty());
  auto mic = capture_named(host, "Wegwerf-Mikrofon");
  ASSERT_TRUE(mic.has_value());
  auto format = default_input_config(*mic);
  ASSERT_TRUE(format.has_value());
  Recorder rec;
  AudioStream stream = start_capture(*mic, *format, rec);
  // Waits for the first samples, so that the microphone vanishes under a stream that is really
  // running.
  ASSERT_TRUE(testing::eventually([&] { return rec.count() > 0; }, 3s));
  shell("pactl unload-module " + module);

  auto errors = rec.wait_for_error();
  // The loss must be reported once, not again for each attempt to read, as far as can be seen by
  // this moment.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, AudioErrorKind::DeviceNotAvailable);
  // The failed stream stays failed: starting it again is refused.
  EXPECT_FALSE(play_stream(stream));
  // Not moved to another microphone: the name is gone from the list.
  auto names = capture_names(host);
  EXPECT_EQ(std::find(names.begin(), names.end(), "Wegwerf-Mikrofon"), names.end());
  // A new stream on the old record fails the same way.
  auto again = build_capture_stream(*mic, {1, 48000, std::nullopt}, SampleFormat::F32);
  // The record of the device outlives the device, and using it yields an error instead of a stream
  // from some other source.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, AudioErrorKind::DeviceNotAvailable);
}

// How long `f` took.
template <class F>
Clock::duration timed(F f) {
  auto t0 = Clock::now();
  // An ASSERT that fails inside `f` leaves `f` alone; the time is still returned and the test goes
  // on.
  f();
  return Clock::now() - t0;
}

TEST(PrivateServerTest, WithOnlyMonitorsThereIsNoMicrophone) {
  SKIP_OUTSIDE_HARNESS();
  testing::TempDir dir;
  PrivateServer server(dir.path());
  // The server itself makes the monitor its default source.
  EXPECT_EQ(shell("PULSE_SERVER=" + server.address() + " pactl get-default-source"),
            "private_out.monitor");
  Host host(platform::audio_session::pulse_audio_system({server.address()}));
  // The server does name a default source, but it is a monitor, and a monitor must not pass for a
  // microphone.
  EXPECT_FALSE(default_device(host, DataFlow::Capture).has_value());
  EXPECT_TRUE(capture_names(host).empty());
  EXPECT_TRUE(default_device(host, DataFlow::Render).has_value());
}

TEST(PrivateServerTest, AStoppedServerMakesCallsTimeOutAndALostOneIsReconnected) {
  SKIP_OUTSIDE_HARNESS();
  testing::TempDir dir;
  PrivateServer server(dir.path());
  // Calls give up after 300 ms here, so the limits of one second below tell a timeout from a call
  // that hangs.
  Host host(platform::audio_session::pulse_audio_system({server.address(), 300ms}));
  // Fetched while the server still answers, because the later checks need a valid record to use
  // against the frozen one.
  auto out = default_device(host, DataFlow::Render);
  ASSERT_TRUE(out.has_value());

  // Freezes the process but leaves its connection open: requests are accepted and never answered,
  // so a timeout alone can end them.
  server.signal(SIGSTOP);
  EXPECT_LT(timed([&] { EXPECT_FALSE(default_device(host, DataFlow::Render).has_value()); }), 1s);
  EXPECT_LT(timed([&] {
              auto list = device_list(host);
              ASSERT_FALSE(list.has_value());
              EXPECT_NE(list.error().text.find("timeout period expired"), std::string::npos)
                  << list.error().text;
            }),
            1s);
  EXPECT_LT(timed([&] {
              auto format = default_output_config(*out);
              ASSERT_FALSE(format.has_value());
              // A silent server says nothing about the device, so this is Backend and not
              // DeviceNotAvailable.
              EXPECT_EQ(format.error().kind, AudioErrorKind::Backend);
            }),
            1s);
  EXPECT_LT(
      timed([&] {
        EXPECT_FALSE(
            build_render_stream(*out, {2, 48000, std::nullopt}, SampleFormat::F32).has_value());
      }),
      1s);
  server.signal(SIGCONT);
  // The same Host works again once the server runs on; the timeouts before must not have spoiled
  // it.
  EXPECT_TRUE(default_device(host, DataFlow::Render).has_value());

  // Gone: no devices, quickly. Back: found again on the next call.
  server.stop();
  EXPECT_LT(timed([&] {
              EXPECT_FALSE(default_device(host, DataFlow::Render).has_value());
              // With the server gone, listing yields an empty list and not an error, unlike the
              // frozen server above.
              EXPECT_TRUE(capture_names(host).empty());
            }),
            1s);
  server.start();
  // Still the first Host, which has to connect anew by itself, as its old connection ended with
  // the server.
  EXPECT_TRUE(default_device(host, DataFlow::Render).has_value());
}

}  // namespace
}  // namespace palvorin::sonvek::wasapi
