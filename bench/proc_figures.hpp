// What the benches read of a running process from /proc, and their median.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// User plus system CPU seconds from a stat file of /proc (a process's or
// one of its threads').
inline double cpu_seconds_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(int pid) {
  return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat");
}

// A line's value of /proc/PID/status ("VmRSS", "Threads", ...).
inline std::string status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// The process and every process it started (the web engine's), by /proc.
inline std::vector<int> with_descendants(int pid) {
  std::vector<int> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::ifstream children("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) +
                           "/children");
    for (int child; children >> child;) out.push_back(child);
  }
  return out;
}

inline double cpu_of_tree(int pid) {
  double sum = 0;
  for (int p : with_descendants(pid)) sum += cpu_seconds(p);
  return sum;
}

// What the threads of a process did over a span, also those that started or
// ended in it. The kernel keeps a thread's figures only while it lives, so a
// sampler reads every thread often and keeps the last figures it saw of each.
class ThreadWatch {
 public:
  struct Thread {
    int tid = 0;
    std::string name;
    long switches = 0;  // voluntary: the thread slept and was woken
    double cpu = 0;     // seconds
    bool started = false, ended = false;
  };

  explicit ThreadWatch(int pid, std::chrono::milliseconds every = std::chrono::milliseconds(50))
      : pid_(pid) {
    for (auto& t : sample()) base_[t.tid] = t;
    last_ = base_;
    sampler_ = std::thread([this, every] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, every, [this] { return done_; })) {
        lock.unlock();
        auto now = sample();
        lock.lock();
        keep(now);
      }
    });
  }
  ~ThreadWatch() { stop(); }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // Ends the span: what each thread did in it, by thread id.
  std::vector<Thread> finish() {
    stop();
    auto now = sample();
    std::lock_guard lock(mu_);
    keep(now);
    std::map<int, bool> alive;
    for (const auto& t : now) alive[t.tid] = true;
    std::vector<Thread> out;
    for (const auto& [tid, t] : last_) {
      Thread d = t;
      const auto b = base_.find(tid);
      d.started = b == base_.end();
      d.ended = !alive.contains(tid);
      if (!d.started) {
        d.switches -= b->second.switches;
        d.cpu -= b->second.cpu;
      }
      out.push_back(d);
    }
    return out;
  }

 private:
  std::vector<Thread> sample() const {
    std::vector<Thread> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      Thread t;
      t.tid = std::atoi(task.path().filename().c_str());
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, t.name);
      std::ifstream status(task.path() / "status");
      bool read = false;
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
          t.switches = std::stol(line.substr(line.find(':') + 1));
          read = true;
        }
      t.cpu = cpu_seconds_of(task.path() / "stat");
      if (read) out.push_back(t);  // a thread that ended while being read is left for the next
    }
    return out;
  }
  void keep(const std::vector<Thread>& now) {
    for (const auto& t : now) last_[t.tid] = t;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }

  const int pid_;
  std::map<int, Thread> base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::map<int, Thread> last_;
  std::thread sampler_;
};

// The threads' figures by name (threads of one name summed), busiest first,
// and the threads that started or ended in the span.
inline void print_threads(const std::vector<ThreadWatch::Thread>& threads, double seconds) {
  struct Sum {
    int count = 0, started = 0, ended = 0;
    long switches = 0;
    double cpu = 0;
  };
  std::map<std::string, Sum> by_name;
  for (const auto& t : threads) {
    auto& s = by_name[t.name];
    ++s.count;
    s.started += t.started;
    s.ended += t.ended;
    s.switches += t.switches;
    s.cpu += t.cpu;
  }
  std::vector<std::pair<std::string, Sum>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.cpu > b.second.cpu; });
  std::printf("  %-16s %7s %10s %12s %8s %6s\n", "thread", "threads", "CPU ms/s", "wake-ups/s",
              "started", "ended");
  for (const auto& [name, s] : rows) {
    if (s.switches == 0 && s.cpu == 0 && s.started == 0 && s.ended == 0) continue;
    std::printf("  %-16s %7d %10.2f %12.2f %8d %6d\n", name.c_str(), s.count,
                s.cpu * 1000 / seconds, double(s.switches) / seconds, s.started, s.ended);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench
