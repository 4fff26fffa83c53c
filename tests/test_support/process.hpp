// Starting a built program as a child process with its own environment, and
// waiting for it with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palvorin::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` (not counting the program itself) and exactly
  // the variables `env`; standard output and error go to files read back by
  // `out()` and `err()`. Standard input reads `input` (none: the descriptor
  // is closed).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env,
               const std::optional<std::filesystem::path>& input = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code, or nothing when the process did not end in time (it is
  // then killed when this object goes). A death by signal gives 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;
  // The most memory the process held resident at once, in KiB; known once
  // `wait` saw it end.
  std::optional<std::uint64_t> peak_resident_kib() const { return peak_resident_kib_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::optional<std::uint64_t> peak_resident_kib_;
  std::filesystem::path out_, err_;
};

// Waits until `done` holds or the limit passes; true when it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace palvorin::testing
