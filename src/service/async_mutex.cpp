#include "service/async_mutex.hpp"

namespace palvorin::service {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->unlock();
}

void AsyncMutex::State::unlock() {
  std::unique_lock lock(mutex);
  // The lock passes straight to the first waiter; it stays taken meanwhile.
  // Should that waiter never run, the guard it was handed releases it.
  if (!has_waiters()) {
    locked = false;
    return;
  }
  wake_first(lock, Guard(shared_from_this()));
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return detail::WaitQueue<Guard>::wait(state_, [](State& state) -> std::optional<Guard> {
    if (state.locked) return std::nullopt;
    state.locked = true;
    return Guard(state.shared_from_this());
  });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace palvorin::service
