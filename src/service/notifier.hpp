// Wakes a waiting task. A notification that finds no task waiting is kept as
// one permit, which the next wait takes at once; further notifications before
// that add nothing.
#pragma once

#include <memory>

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

 private:
  struct State : detail::WaitQueue<bool> {
    bool permit = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace palvorin::service
