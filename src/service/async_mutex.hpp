// A mutual exclusion for tasks: waiting for it suspends the task, not the
// thread. The lock is held by a Guard; it is released when the guard goes,
// also when its task is cancelled or dropped while holding it. A task
// cancelled while waiting leaves the queue without ever taking the lock.
// Waiters take the lock in the order they asked for it.
#pragma once

#include <memory>
#include <optional>

#include "service/runtime.hpp"
#include "service/wait_queue.hpp"

namespace palvorin::service {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // How many tasks wait for the lock right now.
  std::size_t waiting() const;

 private:
  struct State : detail::WaitQueue<Guard>, std::enable_shared_from_this<State> {
    bool locked = false;
    void unlock();
  };

  std::shared_ptr<State> state_;
};

}  // namespace palvorin::service
