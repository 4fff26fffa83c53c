// Wakes a waiting task. A notification that finds no task waiting is kept as
// one permit, which the next wait takes at once; further notifications before
// that add nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "service/runtime.hpp"
#include "service/wait_queue.hpp"

namespace palvorin::service {

class Notifier {
 public:
  Notifier();

  // Wakes the first waiting task, or leaves the permit.
  void notify();
  // Returns when notified. A cancelled wait takes no notification away.
  Task<void> wait();
  // Returns when notified or once `limit` has passed; true when notified.
  Task<bool> wait_for(std::chrono::milliseconds limit);

 private:
  struct State : detail::WaitQueue<bool> {
    bool permit = false;
  };
  // Takes the permit, when there is one.
  static std::optional<bool> take_permit(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace palvorin::service
