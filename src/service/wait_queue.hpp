// Tasks queued on one of the runtime's own synchronisation primitives. Each
// waiter is woken exactly once: with its value, or with operation_aborted when
// its task is cancelled first, in which case it leaves the queue and takes
// nothing with it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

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
      (void)start_wait(self, try_now, finish, slot);
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Value)>(
        std::move(initiate), asio::use_awaitable, std::move(self), std::move(try_now));
  }

  // Like wait(), for at most `limit`: none when the time ran out first. A
  // wait that ends by time resumes the task on the thread that ran the
  // timer, so that a rest that nothing cut short costs no hand-over between
  // the runtime's threads.
  template <class Self, class TryNow>
  static Task<std::optional<Value>> wait_for(std::shared_ptr<Self> self, TryNow try_now,
                                             std::chrono::milliseconds limit) {
    auto initiate = [](auto handler, std::shared_ptr<Self> self, TryNow try_now,
                       std::chrono::milliseconds limit) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto timer =
          std::make_shared<asio::steady_timer>(asio::get_associated_executor(handler), limit);
      // Whoever takes the waiter out of the queue (a wake, a cancellation or
      // the timer) completes the handler; the others find nothing to do.
      auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
      auto finish = std::make_shared<Finish>([held](std::error_code ec, Value value) mutable {
        detail::complete_at_home(std::move(**held), ec, std::optional<Value>(std::move(value)));
      });
      if (!start_wait(self, try_now, finish, slot)) return;
      timer->async_wait([self, timer, held, weak = std::weak_ptr<Finish>(finish)](std::error_code) {
        if (!self->take(weak)) return;
        Handler h = std::move(**held);
        asio::get_associated_cancellation_slot(h).clear();
        auto home = detail::tracked_home(h);
        asio::dispatch(home, [h = std::move(h)]() mutable {
          std::move(h)(std::error_code(), std::optional<Value>());
        });
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::error_code, std::optional<Value>)>(
        std::move(initiate), asio::use_awaitable, std::move(self), std::move(try_now), limit);
  }

 private:
  // Ends the wait at once when `try_now` gives a value; otherwise queues
  // `finish`, which a cancellation takes out again. True when queued.
  template <class Self, class TryNow>
  static bool start_wait(const std::shared_ptr<Self>& self, TryNow& try_now,
                         const std::shared_ptr<Finish>& finish, asio::cancellation_slot slot) {
    std::unique_lock lock(self->mutex);
    if (std::optional<Value> ready = try_now(*self)) {
      lock.unlock();
      (*finish)(std::error_code(), std::move(*ready));
      return false;
    }
    if (slot.is_connected()) {
      slot.assign([weak_self = std::weak_ptr<Self>(self),
                   weak = std::weak_ptr<Finish>(finish)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto owner = weak_self.lock()) owner->abandon(weak);
      });
    }
    self->waiters_.push_back(finish);
    return true;
  }

  // Takes a waiter out of the queue; false when it is no longer there.
  bool take(const std::weak_ptr<Finish>& weak) {
    std::lock_guard lock(mutex);
    auto target = weak.lock();
    if (!target) return false;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it != target) continue;
      waiters_.erase(it);
      return true;
    }
    return false;
  }

  // A cancelled waiter that is still queued leaves the queue and is told so.
  void abandon(const std::weak_ptr<Finish>& weak) {
    auto target = weak.lock();
    if (!target || !take(weak)) return;
    (*target)(asio::error::operation_aborted, Value());
  }

  std::list<std::shared_ptr<Finish>> waiters_;
};

}  // namespace palvorin::service::detail
