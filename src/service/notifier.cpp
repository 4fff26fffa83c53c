#include "service/notifier.hpp"

namespace palvorin::service {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify() {
  std::unique_lock lock(state_->mutex);
  if (state_->wake_first(lock, true)) state_->permit = true;
}

Task<void> Notifier::wait() {
  co_await detail::WaitQueue<bool>::wait(state_, [](State& state) -> std::optional<bool> {
    if (!state.permit) return std::nullopt;
    state.permit = false;
    return true;
  });
}

}  // namespace palvorin::service
