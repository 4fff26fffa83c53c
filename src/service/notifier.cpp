/*
 * Keeps one flag beside the wait queue: notify() sets it when no waiter was woken, and both waits
 * pass take_permit to the queue to consume it.
 */
#include "service/notifier.hpp"

namespace palvorin::service {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify() {
  std::unique_lock lock(state_->mutex);
  if (state_->wake_first(lock, true)) state_->permit = true;
}

std::optional<bool> Notifier::take_permit(State& state) {
  if (!state.permit) return std::nullopt;
  state.permit = false;
  return true;
}

Task<void> Notifier::wait() {
  co_await detail::WaitQueue<bool>::wait(state_, take_permit);
}

Task<bool> Notifier::wait_for(std::chrono::milliseconds limit) {
  // Only presence counts: the value is true whenever there is one.
  const std::optional<bool> woken =
      co_await detail::WaitQueue<bool>::wait_for(state_, take_permit, limit);
  co_return woken.has_value();
}

}  // namespace palvorin::service
