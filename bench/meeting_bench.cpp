// A meeting of some minutes on the harness's desktop, started from the tray:
// a voice into the test microphone and another out of the computer's
// speakers, both in real time. Reports the program's CPU time per second of
// audio beyond its idle use and its resident memory after the first and the
// last minute. Then, in this process, the kept audio of a two-hour meeting
// made of generated segments: the memory that writing it takes.
// Runs inside scripts/harness:
//   scripts/harness build/<preset>/bench/meeting_bench [minutes]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_commands.hpp"
#include "app/tray_bus.hpp"
#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "fakes/fake_service.hpp"
#include "proc_figures.hpp"
#include "program_home.hpp"
#include "records/meta.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::program_env;
using palvorin::fakes::FakeService;
using palvorin::fakes::Reply;
using palvorin::testing::ChildProcess;

// 100 ms of a tone at 48 kHz, continuing at sample `at`.
std::vector<std::int16_t> tone_chunk(double hz, std::size_t& at) {
  std::vector<std::int16_t> chunk(4800);
  for (auto& s : chunk)
    s = static_cast<std::int16_t>(0.3 * 32767 *
                                  std::sin(2 * std::numbers::pi * hz * double(at++) / 48000));
  return chunk;
}

// Writes to the test microphone in real time until `end`: 4 s of a voice,
// then 4 s of silence, and again.
void microphone(Clock::time_point end) {
  const int fd = ::open(std::getenv("HARNESS_MIC_FIFO"), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t at = 0;
  const auto start = Clock::now();
  for (int n = 0; start + n * 100ms < end; ++n) {
    auto chunk = tone_chunk(440, at);
    if ((n / 40) % 2 == 1) std::fill(chunk.begin(), chunk.end(), std::int16_t{0});
    (void)!::write(fd, chunk.data(), chunk.size() * 2);
    std::this_thread::sleep_until(start + (n + 1) * 100ms);
  }
  ::close(fd);
}

// The computer's sound: the other voice in the gaps of the first one.
std::unique_ptr<ChildProcess> computer(const fs::path& dir, int seconds) {
  std::vector<std::int16_t> pcm;
  std::size_t at = 0;
  for (int n = 0; n < seconds * 10; ++n) {
    auto chunk = tone_chunk(660, at);
    if ((n / 40) % 2 == 0) std::fill(chunk.begin(), chunk.end(), std::int16_t{0});
    pcm.insert(pcm.end(), chunk.begin(), chunk.end());
  }
  const fs::path raw = dir / "computer.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  std::map<std::string, std::string> env;
  for (const char* name : {"PULSE_SERVER", "HOME", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return std::make_unique<ChildProcess>(
      "/usr/bin/paplay",
      std::vector<std::string>{"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                               "--device=harness_out", raw.string()},
      env);
}

double kib_of(const std::string& field) {
  return std::atof(field.c_str());
}

// The program's figures over a meeting of `minutes`; false when it could not
// be run.
bool meeting_figures(int minutes) {
  FakeService fake;
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"b","token":"tok-b"})")});
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"({"segments":[]})")});

  const fs::path home = fs::temp_directory_path() / ("meeting-bench-" + std::to_string(::getpid()));
  const fs::path data = home / "local" / "ch.orlenta.ruzazuv";
  fs::create_directories(data);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(data / "settings.json") << R"({"sounds":false})";
  ChildProcess program(PALVORIN_BINARY, {}, program_env(home, fake.base_url()));
  const fs::path ready = home / "run" / "palvorin" / "icons" / "palvorin-idle.png";
  for (int i = 0; i < 300 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  const std::string bus = palvorin::testing::bus_name(program.pid());
  if (bus.empty()) {
    std::fprintf(stderr, "meeting_bench: the program's tray is not on the bus\n%s\n",
                 program.err().c_str());
    return false;
  }

  const double idle_from = bench::cpu_seconds(program.pid());
  std::this_thread::sleep_for(30s);
  const double idle_per_second = (bench::cpu_seconds(program.pid()) - idle_from) / 30;

  const auto end = Clock::now() + std::chrono::minutes(minutes) + 2s;
  std::thread mic(microphone, end);
  std::this_thread::sleep_for(500ms);
  palvorin::testing::click_menu_row(bus, "Meeting aufnehmen");
  auto player = computer(home, minutes * 60 + 2);
  const auto started = Clock::now();
  const double cpu_from = bench::cpu_seconds(program.pid());
  std::this_thread::sleep_until(started + 60s);
  const double rss_1 = kib_of(bench::status_field(program.pid(), "VmRSS"));
  std::this_thread::sleep_until(started + std::chrono::minutes(minutes));
  const double cpu_to = bench::cpu_seconds(program.pid());
  const double rss_n = kib_of(bench::status_field(program.pid(), "VmRSS"));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  palvorin::testing::click_menu_row(bus, "Meeting beenden");
  mic.join();
  player->wait(10s);
  std::this_thread::sleep_for(2s);

  double recorded = 0;
  for (const auto& e : fs::directory_iterator(data / "recordings"))
    for (const auto& s : palvorin::audio::read_segments(e.path())) recorded += s.seconds;

  const double per_second_ms = ((cpu_to - cpu_from) / seconds - idle_per_second) * 1000;
  std::printf("idle program CPU: %.2f ms per second\n", idle_per_second * 1000);
  std::printf(
      "%d-minute meeting (%.0f s recorded): program CPU %.0f ms, %.3f ms per second of "
      "audio beyond idle (target <= 1)\n",
      minutes, recorded, (cpu_to - cpu_from) * 1000, per_second_ms);
  std::printf(
      "resident memory after minute 1: %.1f MB, after minute %d: %.1f MB, growth %.2f MB "
      "(target <= 2)\n",
      rss_1 / 1024, minutes, rss_n / 1024, (rss_n - rss_1) / 1024);
  program.signal(SIGTERM);
  program.wait(10s);
  fs::remove_all(home);
  return true;
}

// Two hours of 35-second segments, written one at a time.
void two_hour_recording(const fs::path& folder) {
  fs::create_directories(folder);
  palvorin::records::Meta meta;
  meta.id = folder.filename().string();
  meta.kind = palvorin::records::RecordingKind::Meeting;
  meta.state = palvorin::records::RecordingState::Done;
  meta.createdAt = 1'741'305'600'000;
  (void)palvorin::records::write_meta(folder, meta);
  std::ofstream list(folder / "segments.txt");
  std::vector<float> samples(35 * 16000);
  std::size_t at = 0;
  for (std::uint32_t index = 0; index * 35 < 7200; ++index) {
    for (auto& s : samples)
      s = float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(at++) / 16000));
    std::ofstream(folder / palvorin::audio::segment_file_name(index), std::ios::binary)
        << palvorin::audio::encode_wav_16k(samples);
    list << index << " 35.000\n";
  }
}

void keep_audio_figures() {
  const fs::path dir = fs::temp_directory_path() / ("keep-bench-" + std::to_string(::getpid()));
  const fs::path recordings = dir / "recordings";
  two_hour_recording(recordings / "lang-0001");
  fs::create_directories(dir / "Downloads");
  const int self = ::getpid();
  // The peak counts from here: writing 5 to clear_refs resets it.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = kib_of(bench::status_field(self, "VmRSS"));
  const auto started = Clock::now();
  const auto name = palvorin::app::keep_audio_body(recordings, "lang-0001", dir / "Downloads",
                                                   [](const fs::path&) {});
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  const double peak = kib_of(bench::status_field(self, "VmHWM"));
  if (!name) {
    std::fprintf(stderr, "meeting_bench: keep_audio failed: %s\n", name.error().c_str());
  } else {
    std::printf(
        "keep_audio of a 2-hour meeting (%.0f MB file) in %.1f s: peak memory +%.1f MB "
        "(target < 20)\n",
        double(fs::file_size(dir / "Downloads" / *name)) / 1e6, took, (peak - before) / 1024);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("HARNESS")) {
    std::fprintf(stderr, "meeting_bench: run it inside scripts/harness\n");
    return 2;
  }
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  keep_audio_figures();
  return meeting_figures(minutes) ? 0 : 1;
}
