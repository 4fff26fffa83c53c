// The dictation's way from the key event that ends it to Control+V in the
// focused window, with the stand-in service answering at once: holds of
// 0.7 s, 1 s and 3 s and two taps, with a clipboard that answers and with
// one whose owner never does, each step timed from outside; then the CPU
// time of the whole program (its web processes included) per second of a
// long dictation. Runs inside scripts/harness:
//   scripts/harness build/<preset>/bench/dictation_bench [runs] [seconds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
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
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::cpu_of_tree;
using bench::cpu_seconds;
using bench::median;
using bench::program_env;
using bench::with_descendants;
using palvorin::fakes::FakeService;
using palvorin::fakes::Reply;
using palvorin::testing::ChildProcess;

// The key event that ends a dictation to Control+V, median of every case.
constexpr double kChordTargetMs = 210;

double now_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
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
      s = static_cast<std::int16_t>(0.4 * 32767 *
                                    std::sin(2 * std::numbers::pi * 440 * double(at++) / 48000));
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

// CPU seconds per process of the tree, by process id.
std::map<int, double> cpu_by_process(int pid) {
  std::map<int, double> out;
  for (int p : with_descendants(pid)) out[p] = cpu_seconds(p);
  return out;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The newest recording's meta.json no longer says "recording": the capture
// has stopped and its last segment and meta.json are written.
bool newest_recording_stopped(const fs::path& recordings) {
  std::error_code ec;
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(recordings, ec))
    if (fs::exists(entry.path() / "meta.json", ec) &&
        (newest.empty() || entry.path().filename() > newest.filename()))
      newest = entry.path();
  if (newest.empty()) return false;
  std::ifstream in(newest / "meta.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return !text.empty() && text.find("\"recording\"") == std::string::npos;
}

// One dictation's way after the shortcut ended it, in ms from that moment.
struct Steps {
  double stopped = -1, request = -1, owned = -1, chord = -1;
};

// A clipboard owner that offers text and never answers: this connection
// takes the clipboard and reads none of its events.
class SilentOwner {
 public:
  SilentOwner() : d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
  }
  ~SilentOwner() { XCloseDisplay(d_); }
  void take() {
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window w_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("HARNESS")) {
    std::fprintf(stderr, "dictation_bench: run it inside scripts/harness\n");
    return 2;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const double cpu_seconds_recorded = argc > 2 ? std::atof(argv[2]) : 30.0;
  FakeService fake;
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"b","token":"tok-b"})")});
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Grüezi mitenand"})")});

  const fs::path home =
      fs::temp_directory_path() / ("dictation-bench-" + std::to_string(::getpid()));
  const fs::path data = bench::make_program_home(home, "{}");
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
  (void)!std::system("printf vorher | xclip -i -selection clipboard >/dev/null 2>&1");

  Shortcut keys;
  Display* watch = XOpenDisplay(nullptr);
  if (!keys.ok() || watch == nullptr) return 1;
  const Atom clipboard = XInternAtom(watch, "CLIPBOARD", False);
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(watch, &fixes_event, &fixes_error)) return 1;
  XFixesSelectSelectionInput(watch, DefaultRootWindow(watch), clipboard,
                             XFixesSetSelectionOwnerNotifyMask);
  SilentOwner silent;
  std::size_t pasted = 0;

  // One dictation of `hold` seconds (0: two taps around a second of speech);
  // the steps are timed from the key event that ended it.
  const auto dictate = [&](double hold, bool silent_owner) -> std::optional<Steps> {
    if (silent_owner) silent.take();
    const std::size_t requests_before = fake.count("POST", "/v1/dictate");
    XSync(watch, False);
    while (XPending(watch) > 0) {
      XEvent stale;
      XNextEvent(watch, &stale);
    }
    double ended = 0;
    if (hold > 0) {
      keys.press();
      speak_in_real_time(hold);
      ended = keys.release();
    } else {
      keys.press();
      std::this_thread::sleep_for(50ms);
      keys.release();
      speak_in_real_time(1.0);
      keys.press();
      ended = now_ms();
      std::this_thread::sleep_for(30ms);
      keys.release();
    }
    Steps steps;
    const auto limit = Clock::now() + 20s;
    while (steps.chord < 0 && Clock::now() < limit) {
      const double at = now_ms() - ended;
      if (steps.stopped < 0 && newest_recording_stopped(data / "recordings")) steps.stopped = at;
      if (steps.request < 0 && fake.count("POST", "/v1/dictate") > requests_before)
        steps.request = at;
      // Every new owner of the clipboard, also the same window again.
      while (XPending(watch) > 0) {
        XEvent event;
        XNextEvent(watch, &event);
        if (steps.owned < 0 && event.type == fixes_event + XFixesSelectionNotify) steps.owned = at;
      }
      const auto chords = lines(target, "chord C+v ");
      if (chords.size() > pasted) steps.chord = std::stod(chords.back()) - ended;
      std::this_thread::sleep_for(1ms);
    }
    if (steps.chord < 0) return std::nullopt;
    ++pasted;
    wait_for_lines(target, "paste ", pasted);
    std::this_thread::sleep_for(800ms);  // the clipboard is put back, the notice goes
    return steps;
  };

  struct Case {
    const char* name;
    double hold;
    bool silent_owner;
  };
  const Case cases[] = {
      {"hold 0.7 s", 0.7, false},
      {"hold 1 s", 1.0, false},
      {"hold 3 s", 3.0, false},
      {"two taps", 0, false},
      {"hold 1 s, clipboard owner that never answers", 1.0, true},
      {"two taps, clipboard owner that never answers", 0, true},
  };
  std::printf(
      "from the key event that ends the dictation, ms, median of %d "
      "(the waits the paste requires: 120 ms stopping the capture, 60 ms clipboard -> "
      "Control+V)\n",
      runs);
  std::printf("%-46s %8s %8s %8s %8s %8s %8s\n", "case", "stopped", "request", "owned", "Ctrl+V",
              "max", "own");
  bool chord_within = true;
  for (const auto& c : cases) {
    std::vector<double> stopped, request, owned, chord;
    for (int run = 0; run < runs; ++run) {
      const auto steps = dictate(c.hold, c.silent_owner);
      if (!steps) {
        std::fprintf(stderr, "dictation_bench: no paste (%s, run %d)\n%s\n", c.name, run + 1,
                     program.err().c_str());
        return 1;
      }
      stopped.push_back(steps->stopped);
      request.push_back(steps->request);
      owned.push_back(steps->owned);
      chord.push_back(steps->chord);
    }
    std::printf("%-46s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", c.name, median(stopped),
                median(request), median(owned), median(chord),
                *std::max_element(chord.begin(), chord.end()), median(chord) - 120 - 60);
    chord_within = chord_within && median(chord) <= kChordTargetMs;
  }
  std::printf("Ctrl+V median <= %.0f ms in every case (target): %s\n", kChordTargetMs,
              chord_within ? "yes" : "no");
  std::printf(
      "stopped: the capture ended, its last segment and meta.json written; request: the "
      "dictation request arrived at the service (built, connected, sent); owned: the "
      "program took the clipboard (the service's answer came at once); own: Control+V "
      "less the two required waits\n");

  const double before = cpu_of_tree(program.pid());
  const double own_before = cpu_seconds(program.pid());
  bench::ThreadWatch threads(program.pid());
  const auto processes_before = cpu_by_process(program.pid());
  keys.press();
  speak_in_real_time(cpu_seconds_recorded);
  const double at_release = cpu_of_tree(program.pid());
  const double own_at_release = cpu_seconds(program.pid());
  for (const auto& [p, seconds] : cpu_by_process(program.pid())) {
    const auto was = processes_before.find(p);
    const double used = seconds - (was == processes_before.end() ? 0 : was->second);
    std::printf("  recording, process %-6d %-16s %5.0f ms\n", p, process_name(p).c_str(),
                used * 1000);
  }
  std::printf("  recording, the program's own threads:\n");
  bench::print_threads(threads.finish(), cpu_seconds_recorded);
  keys.release();
  wait_for_lines(target, "paste ", pasted + 1);
  std::printf(
      "%.0f s dictation, CPU per second recorded: whole program (web processes "
      "included) %.1f ms (target <= 40), its own process %.1f ms\n",
      cpu_seconds_recorded, (at_release - before) * 1000 / cpu_seconds_recorded,
      (own_at_release - own_before) * 1000 / cpu_seconds_recorded);
  XCloseDisplay(watch);
  program.signal(SIGTERM);
  program.wait(10s);
  fs::remove_all(home);
  return 0;
}
