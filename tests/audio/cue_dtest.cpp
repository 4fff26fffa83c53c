// A cue played on the harness's sound server, recorded from its output's
// monitor.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/cue_player.hpp"
#include "test_support/process.hpp"
#include "test_support/sound.hpp"

namespace palvorin::audio {
namespace {

using namespace std::chrono_literals;

// Where sound starts and ends in 16-bit mono samples: the first and last
// sample above the noise, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> sounding(const std::string& pcm) {
  std::optional<std::pair<std::size_t, std::size_t>> span;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + i, 2);
    if (std::abs(v) < 8) continue;
    if (!span) span.emplace(i / 2, i / 2);
    span->second = i / 2;
  }
  return span;
}

// The output's latency in microseconds as the server reports it.
long sink_latency_usec() {
  std::string text;
  if (FILE* p = ::popen("pactl list sinks", "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  const auto at = text.find("Latency: ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

// A recorder of an output's monitor: 16-bit mono at 48 kHz, fragments of
// `latency_ms`.
std::unique_ptr<testing::ChildProcess> record_output(const std::string& sink, int latency_ms) {
  return std::make_unique<testing::ChildProcess>(
      "/usr/bin/parec",
      std::vector<std::string>{"--device=" + sink + ".monitor", "--raw", "--format=s16le",
                               "--rate=48000", "--channels=1",
                               "--latency-msec=" + std::to_string(latency_ms)},
      std::map<std::string, std::string>{{"PULSE_SERVER", ::getenv("PULSE_SERVER")},
                                         {"HOME", ::getenv("HOME")}});
}

// How long the recording sounds, in milliseconds that hold sound: a gap
// where a busy machine fed the output late is not counted, a cue cut short
// or never played is.
double sounding_seconds(const std::string& pcm) {
  constexpr std::size_t kWindow = 48;  // 1 ms, longer than the notes' half waves
  std::size_t windows = 0;
  for (std::size_t at = 0; at + 2 * kWindow <= pcm.size(); at += 2 * kWindow) {
    const auto window = sounding(pcm.substr(at, 2 * kWindow));
    if (window) ++windows;
  }
  return static_cast<double>(windows) / 1000.0;
}

// Plays the start cue and gives how long the recorder heard it, once the
// sound is followed by a quarter second of silence; none when it was not.
std::optional<double> heard_seconds_of_the_start_cue(testing::ChildProcess& recorder,
                                                     std::chrono::seconds limit) {
  sonvek::wasapi::Host host(platform::audio_session::pulse_audio_system());
  play_cue_thread(host, start_cue, kCueVolume);
  std::optional<std::pair<std::size_t, std::size_t>> span;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const std::string pcm = recorder.out();
        span = sounding(pcm);
        return span && pcm.size() / 2 > span->second + 12000;
      },
      limit))
      << recorder.out().size() << " bytes recorded; " << recorder.err();
  recorder.signal(SIGTERM);
  recorder.wait(5s);
  if (!span) return std::nullopt;
  return sounding_seconds(recorder.out());
}

TEST(CueOnTheSoundServer, TheStartCueSoundsForItsNotesLength) {
  if (!::getenv("HARNESS")) GTEST_SKIP() << "runs inside scripts/harness";
  auto recorder = record_output("harness_out", 20);
  // The harness keeps its output awake, at a short latency.
  ASSERT_TRUE(testing::eventually(
      [] { return sink_latency_usec() >= 0 && sink_latency_usec() < 50'000; }, 5s));
  std::this_thread::sleep_for(300ms);  // the recorder connects
  const auto heard = heard_seconds_of_the_start_cue(*recorder, 5s);
  ASSERT_TRUE(heard);
  EXPECT_NEAR(*heard, 0.27, 0.02);
}

// An output that nothing plays on renders seconds ahead: the cue's stream
// stays open until the output has sounded all of it.
TEST(CueOnTheSoundServer, AnIdleOutputStillSoundsTheWholeCue) {
  if (!::getenv("HARNESS")) GTEST_SKIP() << "runs inside scripts/harness";
  const std::string module = testing::shell(
      "pactl load-module module-null-sink sink_name=dtest_idle "
      "sink_properties=device.description=Ruhig");
  ASSERT_FALSE(module.empty());
  testing::shell("pactl set-default-sink dtest_idle");
  auto recorder = record_output("dtest_idle", 2000);  // leaves the output's latency long
  std::this_thread::sleep_for(1500ms);                // the recorder connects, the output idles
  const auto heard = heard_seconds_of_the_start_cue(*recorder, 8s);
  testing::shell("pactl set-default-sink harness_out");
  testing::shell("pactl unload-module " + module);
  ASSERT_TRUE(heard);
  EXPECT_NEAR(*heard, 0.27, 0.02);
}

}  // namespace
}  // namespace palvorin::audio
