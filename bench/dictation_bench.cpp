// The dictation's way from the key release to the text in the focused
// window, with the stand-in service answering at once: the time until
// Control+V arrives and until the text is pasted, over a number of
// push-to-talk dictations; then the program's own CPU time for a 30 s
// dictation, split into the recording and what follows the release.
// Runs inside scripts/harness:
//   scripts/harness build/<preset>/bench/dictation_bench [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <csignal>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_service.hpp"
#include "proc_figures.hpp"
#include "program_home.hpp"
#include "test_support/process.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::cpu_seconds_of;
using bench::median;
using bench::program_env;
using palvorin::fakes::FakeService;
using palvorin::fakes::Reply;
using palvorin::testing::ChildProcess;

double now_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// CPU seconds per thread name, summed over the threads of that name.
std::map<std::string, double> cpu_by_thread(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name] += cpu_seconds_of(task.path() / "stat");
  }
  return out;
}

// Writes a voiced tone into the test microphone as fast as it is spoken.
void speak_in_real_time(double seconds) {
  const int fd = ::open(std::getenv("HARNESS_MIC_FIFO"), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::int16_t> chunk(4800);  // 100 ms at 48 kHz
  std::size_t at = 0;
  const auto start = Clock::now();
  for (int n = 0; n < int(seconds * 10); ++n) {
    for (auto& s : chunk) {
      s = static_cast<std::int16_t>(0.4 * 32767 * std::sin(2 * std::numbers::pi * 440 * double(at++) / 48000));
    }
    (void)!::write(fd, chunk.data(), chunk.size() * 2);
    std::this_thread::sleep_until(start + (n + 1) * 100ms);
  }
  ::close(fd);
}

// The dictation shortcut through the X server's input simulation.
class Shortcut {
 public:
  Shortcut() : d_(XOpenDisplay(nullptr)) {}
  ~Shortcut() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The modifiers go down a moment before the key, as a hand presses them:
  // pressed in the same instant, the server may match the key against the
  // modifiers of before.
  void press() {
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    std::this_thread::sleep_for(20ms);
    key(XK_space, true);
  }
  // The release of the key that ends the chord; its time in ms.
  double release() {
    key(XK_space, false);
    const double at = now_ms();
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    return at;
  }

 private:
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XFlush(d_);
  }
  Display* d_;
};

// The paste target's lines that begin with `prefix`.
std::vector<std::string> lines(const ChildProcess& target, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(target.out());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

bool wait_for_lines(const ChildProcess& target, const std::string& prefix, std::size_t count) {
  const auto limit = Clock::now() + 20s;
  while (lines(target, prefix).size() < count) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("HARNESS")) {
    std::fprintf(stderr, "dictation_bench: run it inside scripts/harness\n");
    return 2;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  FakeService fake;
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"b","token":"tok-b"})")});
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Grüezi mitenand"})")});

  const fs::path home = fs::temp_directory_path() / ("dictation-bench-" + std::to_string(::getpid()));
  const fs::path data = home / "local" / "ch.orlenta.ruzazuv";
  fs::create_directories(data);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(data / "settings.json") << "{}";
  ChildProcess program(PALVORIN_BINARY, {}, program_env(home, fake.base_url()));
  const fs::path ready = home / "run" / "palvorin" / "icons" / "palvorin-idle.png";
  for (int i = 0; i < 300 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  ChildProcess target(PASTE_TARGET, {}, program_env(home, fake.base_url()));
  if (!wait_for_lines(target, "window ", 1)) {
    std::fprintf(stderr, "dictation_bench: the paste target did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);

  Shortcut keys;
  if (!keys.ok()) return 1;
  std::vector<double> to_chord, to_text;
  for (int run = 1; run <= runs; ++run) {
    keys.press();
    speak_in_real_time(1.0);
    const double released = keys.release();
    if (!wait_for_lines(target, "chord C+v ", run)) {
      std::fprintf(stderr, "dictation_bench: no paste in run %d (%zu sent)\n%s\n%s\n", run,
                   fake.count("POST", "/v1/dictate"), target.out().c_str(), program.err().c_str());
      return 1;
    }
    const double chord = std::stod(lines(target, "chord C+v ").back());
    wait_for_lines(target, "paste ", run);
    to_text.push_back(now_ms() - released);
    to_chord.push_back(chord - released);
    std::this_thread::sleep_for(700ms);  // the clipboard is put back, the notice goes
  }
  std::printf("key release -> Control+V (ms, median of %d): %.1f (min %.1f, max %.1f)\n", runs,
              median(to_chord), *std::min_element(to_chord.begin(), to_chord.end()),
              *std::max_element(to_chord.begin(), to_chord.end()));
  std::printf("key release -> text in the window (ms, median): %.1f\n", median(to_text));
  std::printf(
      "fixed waits on that way: the selection is asked for once the keys are let go and waited "
      "for up to 12 x 25 ms (300 ms when nothing is selected), alongside 120 ms before the "
      "capture stops; then 60 ms between the clipboard and Control+V (400 ms after it before "
      "the clipboard is put back)\n");

  const double before = cpu_seconds(program.pid());
  const auto threads_before = cpu_by_thread(program.pid());
  keys.press();
  speak_in_real_time(30.0);
  const double at_release = cpu_seconds(program.pid());
  for (const auto& [name, seconds] : cpu_by_thread(program.pid())) {
    const auto was = threads_before.find(name);
    const double used = seconds - (was == threads_before.end() ? 0 : was->second);
    if (used > 0) std::printf("  recording, thread %-16s %5.0f ms\n", name.c_str(), used * 1000);
  }
  keys.release();
  const auto threads_at_release = cpu_by_thread(program.pid());
  wait_for_lines(target, "paste ", std::size_t(runs) + 1);
  std::this_thread::sleep_for(1s);
  const double after = cpu_seconds(program.pid());
  for (const auto& [name, seconds] : cpu_by_thread(program.pid())) {
    const auto was = threads_at_release.find(name);
    const double used = seconds - (was == threads_at_release.end() ? 0 : was->second);
    if (used > 0) std::printf("  after the release, thread %-16s %5.0f ms\n", name.c_str(), used * 1000);
  }
  std::printf("30 s dictation, program CPU: recording %.0f ms, after the release %.0f ms\n",
              (at_release - before) * 1000, (after - at_release) * 1000);
  program.signal(SIGTERM);
  program.wait(10s);
  fs::remove_all(home);
  return 0;
}
