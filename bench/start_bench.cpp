// The desktop start: time from the process start until the windows exist
// and the tray menu is exported, against a plain GTK + WebKitGTK program
// that opens one web view, in the same run; then the program's idle figures
// (CPU and wake-ups over a minute).
// Runs inside scripts/harness:
//   scripts/harness build/<preset>/bench/start_bench [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc_figures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Started {
  pid_t pid;
  Clock::time_point at;
};

// The program with its own folders below `home`.
Started spawn(const std::string& program, const std::vector<std::string>& args,
              const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const Clock::time_point at = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    ::setenv("APPDATA", (home / "roaming").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("PALVORIN_API", "http://127.0.0.1:9", 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stderr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return {pid, at};
}

// The session bus, asked from this process: a poll costs a few round trips
// rather than a process per question, like the plain program's file check.
class SessionBus {
 public:
  SessionBus() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~SessionBus() {
    if (bus_) g_object_unref(bus_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // True once the process's indicator menu answers on the bus. The process
  // holds more than one connection and one of them need not answer at all,
  // so each of its names is asked without waiting: every call gathers the
  // answers that have come, and a name that let a question time out is
  // asked no more.
  bool menu_exported(pid_t pid) {
    if (!bus_) return false;
    if (pid != pid_) {
      pid_ = pid;
      ++generation_;
      asked_.clear();
      exported_ = false;
    }
    for (const std::string& name : names_of(pid)) {
      if (asked_.contains(name)) continue;
      asked_[name] = Asked::Waiting;
      g_dbus_connection_call(bus_, name.c_str(), "/org/ayatana/NotificationItem/palvorin/Menu",
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                             G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                             &SessionBus::on_answer, new Question{this, generation_, name});
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return exported_;
  }

 private:
  enum class Asked { Waiting, Silent };
  struct Question {
    SessionBus* bus;
    unsigned generation;
    std::string name;
  };

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Question> q(static_cast<Question*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    SessionBus& bus = *q->bus;
    const bool current = q->generation == bus.generation_;
    if (reply) {
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      const bool exported =
          xml && std::string_view(xml).find("com.canonical.dbusmenu") != std::string_view::npos;
      g_variant_unref(reply);
      if (current && exported) bus.exported_ = true;
      if (current && !exported) bus.asked_.erase(q->name);  // not yet: ask again
      return;
    }
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_error_free(error);
    if (!current) return;
    if (silent)
      bus.asked_[q->name] = Asked::Silent;
    else
      bus.asked_.erase(q->name);  // the object is not there yet
  }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  }

  // The unique names the process holds on the bus.
  std::vector<std::string> names_of(pid_t pid) {
    std::vector<std::string> found;
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr);
    if (!names) return found;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner =
          call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (owner_pid == static_cast<guint32>(pid)) found.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
  }

  GDBusConnection* bus_;
  pid_t pid_ = 0;
  unsigned generation_ = 0;
  std::map<std::string, Asked> asked_;
  bool exported_ = false;
};

double wait_until(const Started& s, auto ready) {
  while (!ready()) {
    if (Clock::now() - s.at > 30s) return -1;
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - s.at).count();
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The wake-ups the program's own timers explain: the hang guard's probe
// every second (its own thread and the main thread), the background
// worker's 5 s rest and the call watch's look every 3 s, about 2.5 a
// second; the target allows one more.
constexpr double kWakeupTarget = 3.5;

// How long after its start a program is left before its quiet minute: the
// start's own work is over by then (the pages loading, their scroll bars
// fading, the first questions to the service and the sound server, the web
// engine's first clean-up of its memory, about a minute in).
constexpr auto kSettle = 90s;

// CPU time, wake-ups (voluntary context switches of all threads, also of
// those that ended) and threads started or ended in 60 s left alone, once
// the start has settled; resident memory and threads of the process itself,
// its web processes not counted. Gives the resident memory in KiB.
double print_idle(const char* who, const Started& program, bool ours) {
  const pid_t pid = program.pid;
  std::this_thread::sleep_until(program.at + kSettle);
  const double cpu_before = bench::cpu_seconds(pid);
  bench::ThreadWatch watch(pid);
  std::this_thread::sleep_for(60s);
  const auto threads = watch.finish();
  const double cpu_idle = bench::cpu_seconds(pid) - cpu_before;
  long switches = 0;
  int started = 0, ended = 0;
  for (const auto& t : threads) {
    switches += t.switches;
    started += t.started;
    ended += t.ended;
  }
  const double wakeups = double(switches) / 60.0;
  const std::string resident = bench::status_field(pid, "VmRSS");
  std::printf(
      "idle 60 s, %s: cpu %.3f s, wake-ups %.2f a second, threads started %d, ended %d, "
      "resident%s, threads%s\n",
      who, cpu_idle, wakeups, started, ended, resident.c_str(),
      bench::status_field(pid, "Threads").c_str());
  if (ours)
    std::printf("  targets: wake-ups <= %.1f a second, no thread started or ended\n",
                kWakeupTarget);
  bench::print_threads(threads, 60.0);
  return std::atof(resident.c_str());
}

}  // namespace

using bench::median;

int main(int argc, char** argv) {
  if (!std::getenv("HARNESS")) {
    std::fprintf(stderr, "start_bench: run it inside scripts/harness\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path root = fs::temp_directory_path() / ("start-bench-" + std::to_string(::getpid()));
  SessionBus bus;
  std::vector<double> ours, plain;
  for (int i = 0; i < rounds; ++i) {
    const fs::path home = root / ("ours-" + std::to_string(i));
    const fs::path icons = home / "run" / "palvorin" / "icons" / "palvorin-idle.png";
    const Started s = spawn(PALVORIN_BINARY, {}, home);
    ours.push_back(wait_until(s, [&] { return fs::exists(icons) && bus.menu_exported(s.pid); }));
    stop(s.pid);

    const fs::path mark = root / ("plain-" + std::to_string(i)) / "mapped";
    const Started p = spawn(REFERENCE_BINARY, {mark.string()}, mark.parent_path());
    plain.push_back(wait_until(p, [&] { return fs::exists(mark); }));
    stop(p.pid);
  }
  std::printf(
      "start until windows and tray (ms, median of %d): ours %.1f, plain web view %.1f, ratio "
      "%.2f\n",
      rounds, median(ours), median(plain), median(ours) / median(plain));

  // Idle: a later start (settings exist), left alone; the plain
  // program's figures beside it show what the toolkit and web view hold alone.
  const fs::path home = root / "idle";
  fs::create_directories(home / "local" / "ch.orlenta.ruzazuv");
  std::ofstream(home / "local" / "ch.orlenta.ruzazuv" / "settings.json") << "{}";
  const fs::path icons = home / "run" / "palvorin" / "icons" / "palvorin-idle.png";
  const Started s = spawn(PALVORIN_BINARY, {}, home);
  wait_until(s, [&] { return fs::exists(icons); });
  const double ours_resident = print_idle("ours", s, true);
  stop(s.pid);

  const fs::path mark = root / "plain-idle" / "mapped";
  const Started p = spawn(REFERENCE_BINARY, {mark.string()}, mark.parent_path());
  wait_until(p, [&] { return fs::exists(mark); });
  const double plain_resident = print_idle("plain web view", p, false);
  stop(p.pid);
  std::printf("idle resident memory: ours / plain web view = %.2f (target <= 1.2)\n",
              ours_resident / plain_resident);
  fs::remove_all(root);
  return 0;
}
