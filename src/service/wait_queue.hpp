// Tasks queued on one of the runtime's own synchronisation primitives. Each
// waiter is woken exactly once: with its value, or with operation_aborted when
// its task is cancelled first, in which case it leaves the queue and takes
// nothing with it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/error.hpp>

#include "service/runtime.hpp"

namespace palvorin::service::detail {

template <class Value>
class WaitQueue {
 public:
  using Finish = std::move_only_function<void(std::error_code, Value)>;

  // Guards the queue and whatever state the primitive keeps beside it.
  std::mutex mutex;

  // Under `lock`: wakes the first waiter with `value`, releasing the lock
  // first. Gives `value` back when nobody waits.
  std::optional<Value> wake_first(std::unique_lock<std::mutex>& lock, Value value) {
    if (waiters_.empty()) return std::optional<Value>(std::move(value));
    Finish finish = std::move(*waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    finish(std::error_code(), std::move(value));
    return std::nullopt;
  }

  bool has_waiters() const { return !waiters_.empty(); }
  std::size_t waiter_count() const { return waiters_.size(); }

  // Waits on `self`. `try_now` runs under the lock and gives the value when
  // the wait is over at once; otherwise the task is queued until woken.
  template <class Self, class TryNow>
  static Task<Value> wait(std::shared_ptr<Self> self, TryNow try_now) {
    auto initiate = [](auto handler, std::shared_ptr<Self> self, TryNow try_now) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto finish = std::make_shared<Finish>(
          [handler = std::move(handler)](std::error_code ec, Value value) mutable {
            detail::complete_at_home(std::move(handler), ec, std::move(value));
          });
      std::unique_lock lock(self->mutex);
      if (std::optional<Value> ready = try_now(*self)) {
        lock.unlock();
        (*finish)(std::error_code(), std::move(*ready));
        return;
      }
      if (slot.is_connected()) {
        slot.assign([weak_self = std::weak_ptr<Self>(self),
                     weak = std::weak_ptr<Finish>(finish)](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          if (auto owner = weak_self.lock()) owner->abandon(weak);
        });
      }
      self->waiters_.push_back(std::move(finish));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Value)>(
        std::move(initiate), asio::use_awaitable, std::move(self), std::move(try_now));
  }

 private:
  // A cancelled waiter that is still queued leaves the queue and is told so.
  void abandon(const std::weak_ptr<Finish>& weak) {
    std::unique_lock lock(mutex);
    auto target = weak.lock();
    if (!target) return;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it != target) continue;
      waiters_.erase(it);
      lock.unlock();
      (*target)(asio::error::operation_aborted, Value());
      return;
    }
  }

  std::list<std::shared_ptr<Finish>> waiters_;
};

}  // namespace palvorin::service::detail
