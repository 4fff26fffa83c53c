/*
 * Passes jobs to one lazily started thread: send and the destructor change the shared state under
 * the mutex, then wake loop.
 */
#include "core/hotkey_worker.hpp"

#include <system_error>

#include "platform/fatal.hpp"

namespace palvorin::core {

HotkeyWorker::~HotkeyWorker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HotkeyWorker::send(HotkeyJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        platform::fatal("the shortcut worker thread could not be started");
      }
    }
  }
  wake_.notify_one();
}

void HotkeyWorker::loop() {
  while (true) {
    HotkeyJob job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // Tested before the queue is read, so closing wins over waiting jobs.
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so send can queue more jobs meanwhile.
    job();
  }
}

}  // namespace palvorin::core
