#include "service/growing_pool.hpp"

#include <pthread.h>

#include <system_error>

namespace palvorin::service {

GrowingPool::GrowingPool(unsigned max_threads, std::string name)
    : keep_(context_.get_executor()), max_threads_(max_threads == 0 ? 1 : max_threads), name_(std::move(name)) {}

GrowingPool::~GrowingPool() {
  stop();
  join();
}

void GrowingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  context_.stop();
}

void GrowingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t GrowingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void GrowingPool::work_queued() {
  std::lock_guard lock(mutex_);
  ++queued_;
  // One thread stays free beside the work, so that the next piece of work
  // and the context's timers are never left waiting for a thread.
  while (!stopped_ && threads_.size() <= queued_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] {
        const std::string name = name_.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        context_.run();
      });
    } catch (const std::system_error&) {
      // The system has no thread to spare: the work waits for the threads
      // the pool already has, unless it has none.
      if (!threads_.empty()) return;
      --queued_;
      throw;
    }
  }
}

void GrowingPool::work_done() {
  std::lock_guard lock(mutex_);
  --queued_;
}

}  // namespace palvorin::service
