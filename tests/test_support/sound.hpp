// Helpers for tests on a real sound server: shell commands (pactl), the
// environment for child processes, tones written into the test microphone,
// looking for a tone's pitch, and private servers a test may stop and start.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.hpp"

extern char** environ;

namespace palvorin::testing {

#define SKIP_OUTSIDE_HARNESS() \
  if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness"

// The command's standard output without trailing blanks and line breaks.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::map<std::string, std::string> environment(
    std::map<std::string, std::string> overrides = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : overrides) env[k] = v;
  return env;
}

// 16-bit mono samples of a sine.
inline std::vector<std::int16_t> tone(double seconds, double hz, double amplitude,
                                      int rate = 48000) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * 32767 *
                                       std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Writes 48 kHz samples into the pipe of a pipe source, in pieces the pipe
// takes whole, should another test write at the same time.
inline void play_into_fifo(const std::string& fifo, const std::vector<std::int16_t>& pcm) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < pcm.size(); at += 2048) {
    std::size_t n = std::min<std::size_t>(2048, pcm.size() - at);
    ASSERT_EQ(::write(fd, pcm.data() + at, n * 2), static_cast<ssize_t>(n * 2));
  }
  ::close(fd);
}

// The same into the harness's test microphone.
inline void play_into_test_mic(const std::vector<std::int16_t>& pcm) {
  const char* fifo = std::getenv("HARNESS_MIC_FIFO");
  ASSERT_NE(fifo, nullptr);
  play_into_fifo(fifo, pcm);
}

// The same, 100 ms at a time as fast as they are spoken, so that the
// samples reach the recording at the pace of a real microphone.
inline void play_into_test_mic_in_real_time(const std::vector<std::int16_t>& pcm) {
  const char* fifo = std::getenv("HARNESS_MIC_FIFO");
  ASSERT_NE(fifo, nullptr);
  int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0, n = 1; at < pcm.size(); at += 4800, ++n) {
    const std::size_t count = std::min<std::size_t>(4800, pcm.size() - at);
    ASSERT_EQ(::write(fd, pcm.data() + at, count * 2), static_cast<ssize_t>(count * 2));
    std::this_thread::sleep_until(start + n * std::chrono::milliseconds(100));
  }
  ::close(fd);
}

// A sine we look for: its pitch and peak amplitude.
struct Sine {
  double hz;
  double amplitude;
};

// The sine's amplitude in each 50-ms window of the signal.
inline std::vector<double> amplitudes_of(const std::vector<float>& s, int rate, double hz) {
  const std::size_t window = static_cast<std::size_t>(rate) / 20;
  const double w = 2 * std::numbers::pi * hz / rate;
  std::vector<double> out;
  for (std::size_t start = 0; start + window <= s.size(); start += window) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < window; ++i) {
      re += s[start + i] * std::cos(w * i);
      im -= s[start + i] * std::sin(w * i);
    }
    out.push_back(2 * std::sqrt(re * re + im * im) / window);
  }
  return out;
}

// Seconds of the signal, in 50-ms windows, that carry the sine at its
// amplitude (within 15 %). Looking at one frequency only, sounds that other
// tests play at the same time do not disturb the count.
inline double seconds_of(const std::vector<float>& s, int rate, Sine sine) {
  int found = 0;
  for (double a : amplitudes_of(s, rate, sine.hz)) {
    if (std::fabs(a - sine.amplitude) <= 0.15 * sine.amplitude) ++found;
  }
  return found / 20.0;
}

// A sound server of the test's own, with one null sink and no microphone.
class PrivateServer {
 public:
  explicit PrivateServer(const std::filesystem::path& dir) : dir_(dir) { start(); }
  void start() {
    std::filesystem::remove(socket());
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{
            "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
            "module-native-protocol-unix socket=" + socket().string() + " auth-anonymous=1", "-L",
            "module-null-sink sink_name=private_out"},
        environment({{"HOME", dir_.string()},
                     {"XDG_RUNTIME_DIR", dir_.string()},
                     {"XDG_CONFIG_HOME", dir_.string()}}));
    bool up = eventually(
        [&] {
          return shell("PULSE_SERVER=unix:" + socket().string() +
                       " pactl info >/dev/null 2>&1 && echo up") == "up";
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(up) << process_->err();
  }
  void stop() { process_.reset(); }
  void signal(int sig) { process_->signal(sig); }
  std::filesystem::path socket() const { return dir_ / "native"; }
  std::string address() const { return "unix:" + socket().string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace palvorin::testing
