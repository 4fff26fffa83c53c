// The task runtime: coroutines on a thread pool, a separate pool for blocking
// work (HTTP, files), and handles to running tasks that can be cancelled.
//
// Cancellation follows Asio's model: a task is cancelled through the
// cancellation slot it was spawned with. The operation it is waiting on ends
// early, and the next co_await of the cancelled task throws
// asio::error::operation_aborted, so the task unwinds and every guard it holds
// is released. That exception never leaves the runtime: handles report a task
// that ended without a result as an empty value.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "service/growing_pool.hpp"

namespace palvorin::service {

template <class T>
using Task = asio::awaitable<T>;

// Tells a piece of blocking work that the task waiting for it was cancelled,
// and wakes the work when it sleeps in a wait it registered a waker for.
class CancelFlag {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // The waker runs under the flag's lock, at once when cancellation came
  // first: it must be quick and must not call back into the flag.
  void set_waker(std::function<void()> waker);
  // After this returns the waker is never called again.
  void clear_waker();
  void cancel();

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> waker_;
};

namespace detail {

// The executor a handler completes on, kept busy until it has completed, so
// that a runtime driven by io_context::run does not return early.
template <class Handler>
auto tracked_home(const Handler& handler) {
  return asio::prefer(asio::get_associated_executor(handler),
                      asio::execution::outstanding_work.tracked);
}

// Completes `handler` with `args` on its own executor, after detaching it from
// its cancellation slot (nothing may cancel a completed operation).
template <class Handler, class... Args>
void complete_at_home(Handler handler, Args... args) {
  auto home = tracked_home(handler);
  asio::post(home, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(args)...);
  });
}

}  // namespace detail

// Runs f(CancelFlag&) on the blocking pool and resumes the awaiting task
// with its result on the task's own executor. Cancelling the task sets the
// flag; f decides how quickly it stops and what it returns then.
template <class F, class R = std::invoke_result_t<F&, CancelFlag&>>
Task<R> run_blocking(asio::any_io_executor pool, F f) {
  auto initiate = [](auto handler, asio::any_io_executor pool, F f) {
    auto flag = std::make_shared<CancelFlag>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([flag](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) flag->cancel();
      });
    }
    auto home = detail::tracked_home(handler);
    asio::post(pool, [flag, f = std::move(f), handler = std::move(handler),
                      home = std::move(home)]() mutable {
      R result = f(*flag);
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), asio::use_awaitable, std::move(pool), std::move(f));
}

// A task spawned on the runtime. get() waits for its end; cancel() asks it to
// stop. Dropping the handle cancels the task unless it was detached.
template <class T>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  ~TaskHandle() {
    if (state_ && !detached_) cancel();
  }

  void cancel() {
    auto state = state_;
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
  }

  // The task's result, or nothing when it was cancelled or failed.
  std::optional<T> get() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    return std::move(state_->result);
  }

  // True when the task ended within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
  }

  // Lets the task run on after the handle is dropped.
  void detach() { detached_ = true; }

 private:
  template <class U>
  friend TaskHandle<U> spawn(asio::any_io_executor executor, Task<U> task);

  struct State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> result;
  };

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  bool detached_ = false;
};

// Starts `task` on `executor`, in its own strand so that cancellation reaches
// it safely from any thread.
template <class T>
TaskHandle<T> spawn(asio::any_io_executor executor, Task<T> task) {
  using State = typename TaskHandle<T>::State;
  auto state = std::make_shared<State>(std::move(executor));
  auto finish = [state](std::exception_ptr, std::optional<T> value) {
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(value);
      state->done = true;
    }
    state->cv.notify_all();
  };
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  asio::co_spawn(state->strand, wrapped(std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  return TaskHandle<T>(std::move(state));
}

// Runs `task` to its end on the calling thread, which sleeps whenever the task
// waits (for blocking work on a pool, or for a lock) until it is woken. For a
// thread of its own, never one of a runtime's: that runtime would stall.
// Nothing when the task failed.
template <class T>
std::optional<T> run_here(Task<T> task) {
  asio::io_context context(1);
  std::optional<T> result;
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  asio::co_spawn(context, wrapped(std::move(task)),
                 [&result](std::exception_ptr, std::optional<T> value) { result = std::move(value); });
  context.run();
  return result;
}

// The process's runtime: a pool for tasks and a separate pool for blocking
// work. Each pool starts its threads as work first needs them (a runtime
// that was never used holds none). Destroying it stops both pools and joins
// their threads.
class Runtime {
 public:
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return tasks_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    return service::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and waits for it on the calling thread, which
  // must not be one of the runtime's own.
  template <class T>
  std::optional<T> block_on(Task<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  GrowingPool tasks_;
  GrowingPool blocking_;
};

}  // namespace palvorin::service
