// A cue played on the harness's sound server, recorded from its output's
// monitor.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "audio/cue_player.hpp"
#include "test_support/process.hpp"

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

TEST(CueOnTheSoundServer, TheStartCueSoundsForItsNotesLength) {
  if (!::getenv("HARNESS")) GTEST_SKIP() << "runs inside scripts/harness";
  testing::ChildProcess recorder(
      "/usr/bin/parec",
      {"--device=harness_out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
       "--latency-msec=20"},
      {{"PULSE_SERVER", ::getenv("PULSE_SERVER")}, {"HOME", ::getenv("HOME")}});
  // An idle null sink renders up to seconds ahead; a cue played then would
  // end before the sink reached it.
  ASSERT_TRUE(testing::eventually(
      [] { return sink_latency_usec() >= 0 && sink_latency_usec() < 50'000; }, 5s));
  std::this_thread::sleep_for(300ms);  // the recorder connects
  sonvek::wasapi::Host host(platform::audio_session::pulse_audio_system());
  play_cue_thread(host, start_cue, kCueVolume);

  // Heard, and followed by a quarter second of silence.
  std::optional<std::pair<std::size_t, std::size_t>> span;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const std::string pcm = recorder.out();
        span = sounding(pcm);
        return span && pcm.size() / 2 > span->second + 12000;
      },
      5s))
      << recorder.out().size() << " bytes recorded; " << recorder.err();
  recorder.signal(SIGTERM);
  recorder.wait(5s);
  ASSERT_TRUE(span);
  EXPECT_NEAR(static_cast<double>(span->second - span->first) / 48000.0, 0.27, 0.02);
}

}  // namespace
}  // namespace palvorin::audio
