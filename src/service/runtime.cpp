/*
 * Passes cancellation to blocking work through a flag and a waker, and sizes, stops and joins the
 * two pools.
 */
#include "service/runtime.hpp"

#include <algorithm>
#include <thread>

namespace palvorin::service {

void CancelFlag::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  // An earlier cancel() found no waker to call; without this the work would sleep on.
  if (cancelled_.load(std::memory_order_acquire) && waker_) waker_();
}

void CancelFlag::clear_waker() {
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
}

void CancelFlag::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  if (waker_) waker_();
}

namespace {
unsigned task_thread_count(unsigned wanted) {
  if (wanted != 0) return wanted;
  // hardware_concurrency() may return 0, which gives 2 here.
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_thread_count(task_threads), "tasks"), blocking_(std::max(1u, blocking_threads), "blocking") {}

Runtime::~Runtime() {
  // Both pools are stopped before the first join can block.
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
}

}  // namespace palvorin::service
