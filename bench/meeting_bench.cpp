// A meeting of some minutes on the harness's desktop, started from the tray:
// a voice into the test microphone and another out of the computer's
// speakers, both in real time. Reports the program's CPU time per second of
// the meeting against two bare recorders of the same sources running in the
// same span, by thread, and its resident memory after the first and the
// last minute. Then, in this process, the kept audio of a two-hour meeting
// made of generated segments: the memory that writing it takes.
// Runs inside scripts/harness:
//   scripts/harness build/<preset>/bench/meeting_bench [minutes]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

// Writes to the test microphone in real time until `stop` is set: 4 s of a
// voice, then 4 s of silence, and again. The sound server reads the pipe only
// while someone records from it, so a write never waits: what does not fit
// is dropped.
void microphone(const std::atomic<bool>& stop) {
  const int fd = ::open(std::getenv("HARNESS_MIC_FIFO"), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "meeting_bench: the test microphone cannot be fed\n");
    return;
  }
  std::size_t at = 0;
  const auto start = Clock::now();
  for (int n = 0; !stop.load(); ++n) {
    auto chunk = tone_chunk(440, at);
    if ((n / 40) % 2 == 1) std::fill(chunk.begin(), chunk.end(), std::int16_t{0});
    (void)!::write(fd, chunk.data(), chunk.size() * 2);
    std::this_thread::sleep_until(start + (n + 1) * 100ms);
  }
  ::close(fd);
}

// Ends a child: `sig` first, then a kill when it did not end in time.
void end_child(ChildProcess& child, int sig) {
  child.signal(sig);
  if (child.wait(10s)) return;
  child.signal(SIGKILL);
  (void)child.wait(5s);
}

// Removes a folder of the bench's, never throwing; says what it left behind.
void remove_folder(const fs::path& dir) {
  std::error_code ec;
  for (int tries = 0; tries < 50; ++tries) {
    fs::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "meeting_bench: %s was not removed: %s\n", dir.c_str(),
               ec.message().c_str());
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

// A bare recorder of one source, as the program records it (32-bit float at
// the source's own rate and channels), writing to nothing.
std::unique_ptr<ChildProcess> bare_recorder(const std::string& source) {
  std::map<std::string, std::string> env;
  for (const char* name : {"PULSE_SERVER", "HOME", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return std::make_unique<ChildProcess>(
      "/usr/bin/parec",
      std::vector<std::string>{"--device=" + source, "--format=float32le", "--fix-rate",
                               "--fix-channels", "--raw", "/dev/null"},
      env);
}

// The seconds of audio the recordings below `recordings` hold so far: their
// finished segments and the one being written (16-bit samples at 16 kHz
// after a 44-byte header). Read while the meeting runs: once it ends, its
// audio goes to the service and may be gone.
double recorded_seconds(const fs::path& recordings) {
  double recorded = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(recordings, ec)) {
    for (const auto& s : palvorin::audio::read_segments(e.path())) recorded += s.seconds;
    for (const auto& f : fs::directory_iterator(e.path(), ec))
      if (f.path().filename().string().ends_with(".part.wav"))
        recorded += double(std::max<std::uintmax_t>(f.file_size(ec), 44) - 44) / 2 / 16000;
  }
  return recorded;
}

// The program's figures over a meeting of `minutes` against two bare
// recorders of the same two sources in the same span; false when it could
// not be run.
bool meeting_figures(int minutes) {
  FakeService fake;
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"b","token":"tok-b"})")});
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"({"segments":[]})")});

  const fs::path home = fs::temp_directory_path() / ("meeting-bench-" + std::to_string(::getpid()));
  const fs::path data = bench::make_program_home(home, R"({"sounds":false})");
  ChildProcess program(PALVORIN_BINARY, {}, program_env(home, fake.base_url()));
  const fs::path ready = home / "run" / "palvorin" / "icons" / "palvorin-idle.png";
  for (int i = 0; i < 300 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  const std::string bus = palvorin::testing::bus_name(program.pid());
  if (bus.empty()) {
    std::fprintf(stderr, "meeting_bench: the program's tray is not on the bus\n%s\n",
                 program.err().c_str());
    end_child(program, SIGTERM);
    remove_folder(home);
    return false;
  }

  const double idle_from = bench::cpu_seconds(program.pid());
  std::this_thread::sleep_for(30s);
  const double idle_per_second = (bench::cpu_seconds(program.pid()) - idle_from) / 30;
  std::printf("idle program CPU before the meeting: %.2f ms per second\n", idle_per_second * 1000);

  std::atomic<bool> mic_stop{false};
  std::thread mic(microphone, std::cref(mic_stop));
  std::this_thread::sleep_for(500ms);
  palvorin::testing::click_menu_row(bus, "Meeting aufnehmen");
  auto player = computer(home, minutes * 60 + 2);
  auto bare_mic = bare_recorder("harness_mic");
  auto bare_computer = bare_recorder("harness_out.monitor");
  // Both the program's streams and the bare recorders' are set up by now.
  std::this_thread::sleep_for(1s);
  const auto started = Clock::now();
  const double cpu_from = bench::cpu_seconds(program.pid());
  const double tree_from = bench::cpu_of_tree(program.pid());
  const double bare_from =
      bench::cpu_seconds(bare_mic->pid()) + bench::cpu_seconds(bare_computer->pid());
  bench::ThreadWatch watch(program.pid(), 100ms);
  std::this_thread::sleep_until(started + 60s);
  const double rss_1 = kib_of(bench::status_field(program.pid(), "VmRSS"));
  std::this_thread::sleep_until(started + std::chrono::minutes(minutes) - 1s);
  const double cpu_to = bench::cpu_seconds(program.pid());
  const double tree_to = bench::cpu_of_tree(program.pid());
  const double bare_to =
      bench::cpu_seconds(bare_mic->pid()) + bench::cpu_seconds(bare_computer->pid());
  const auto threads = watch.finish();
  const double rss_n = kib_of(bench::status_field(program.pid(), "VmRSS"));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double recorded = recorded_seconds(data / "recordings");
  // The microphone stops first, while its readers still read.
  mic_stop = true;
  mic.join();
  palvorin::testing::click_menu_row(bus, "Meeting beenden");
  end_child(*bare_mic, SIGTERM);
  end_child(*bare_computer, SIGTERM);
  end_child(*player, SIGTERM);

  const double own = (cpu_to - cpu_from) / seconds * 1000;
  const double tree = (tree_to - tree_from) / seconds * 1000;
  const double bare = (bare_to - bare_from) / seconds * 1000;
  std::printf("%d-minute meeting (%.0f s recorded by its end), CPU per second of the meeting:\n",
              minutes, recorded);
  std::printf("  the program's own process %.1f ms (%.1f beyond idle)\n", own,
              own - idle_per_second * 1000);
  std::printf("  the whole program with its web processes %.1f ms\n", tree);
  std::printf("  two bare parec clients of the same sources %.1f ms\n", bare);
  std::printf("  own process / bare clients = %.2f (target <= 1.5)\n", bare > 0 ? own / bare : 0);
  std::printf("the program's threads over the meeting:\n");
  bench::print_threads(threads, seconds);
  std::printf(
      "resident memory after minute 1: %.1f MB, after minute %d: %.1f MB, growth %.2f MB "
      "(target: none; 2 MB counts as noise)\n",
      rss_1 / 1024, minutes, rss_n / 1024, (rss_n - rss_1) / 1024);
  end_child(program, SIGTERM);
  if (recorded < 1) {
    std::fprintf(stderr, "meeting_bench: the meeting recorded nothing; the data folder holds:\n");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data, ec))
      std::fprintf(stderr, "  %s\n", fs::relative(e.path(), data).c_str());
    std::fprintf(stderr, "%s\n", program.err().c_str());
  }
  remove_folder(home);
  return recorded >= 1;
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
  remove_folder(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("HARNESS")) {
    std::fprintf(stderr, "meeting_bench: run it inside scripts/harness\n");
    return 2;
  }
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Each figure goes out as soon as it is measured.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_audio_figures();
  return meeting_figures(minutes) ? 0 : 1;
}
