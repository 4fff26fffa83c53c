// The thread that does the work the global shortcuts ask for, so that the
// shortcut handler itself never waits for files, devices or the network.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace palvorin::core {

// One piece of work queued by a shortcut event.
using HotkeyJob = std::move_only_function<void()>;

// An unbounded queue of jobs and one thread that runs them in the order they
// were queued, each to its end before the next: a stop queued during a slow
// start runs after the start. The thread starts with the first job.
class HotkeyWorker {
 public:
  HotkeyWorker() = default;
  HotkeyWorker(const HotkeyWorker&) = delete;
  HotkeyWorker& operator=(const HotkeyWorker&) = delete;
  // Lets the running job end and drops the jobs still queued.
  ~HotkeyWorker();

  // Queues a job; once the worker is closing the job is dropped.
  void send(HotkeyJob job);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<HotkeyJob> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace palvorin::core
