// A thread pool that starts its threads when work needs them. It holds no
// thread until the first piece of work arrives; from then on it has a thread
// for every piece of work queued or running plus one free thread, up to its
// limit, so that neither work nor the context's timers wait for a thread
// while the limit is not reached, as in a pool started full. Threads, once
// started, stay parked in the pool until it is stopped.
#pragma once

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace palvorin::service {

class GrowingPool;

// The pool's executor: the executor of the pool's io_context, which counts
// the work handed to it and lets the pool start a thread for it.
template <class Inner>
class GrowingPoolExecutor {
 public:
  GrowingPoolExecutor(GrowingPool& pool, Inner inner) noexcept : pool_(&pool), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const;

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> GrowingPoolExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {*pool_, asio::require(inner_, p)};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> GrowingPoolExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {*pool_, asio::prefer(inner_, p)};
  }

  friend bool operator==(const GrowingPoolExecutor& a, const GrowingPoolExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const GrowingPoolExecutor& a, const GrowingPoolExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class GrowingPoolExecutor;

  GrowingPool* pool_;
  Inner inner_;
};

class GrowingPool {
 public:
  // `name` names the threads (at most 15 characters are kept).
  GrowingPool(unsigned max_threads, std::string name);
  ~GrowingPool();
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  using executor_type = GrowingPoolExecutor<asio::io_context::executor_type>;
  executor_type get_executor() noexcept { return executor_type(*this, context_.get_executor()); }

  // Ends the threads after the handler each is running; queued work is
  // dropped with the pool.
  void stop();
  void join();

  // How many threads the pool has started so far.
  std::size_t thread_count();

 private:
  template <class>
  friend class GrowingPoolExecutor;

  // Work counted by `work_queued` until the matching `work_done`.
  void work_queued();
  void work_done();

  struct Done {
    GrowingPool* pool;
    ~Done() { pool->work_done(); }
  };

  asio::io_context context_;
  // Keeps the threads in the pool while it has no work.
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
  const unsigned max_threads_;
  const std::string name_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::size_t queued_ = 0;
  bool stopped_ = false;
};

template <class Inner>
template <class F>
void GrowingPoolExecutor<Inner>::execute(F&& f) const {
  // Work that the pool's own thread may run at once needs no other thread.
  if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
      inner_.running_in_this_thread()) {
    asio::execution::execute(inner_, std::forward<F>(f));
    return;
  }
  GrowingPool* pool = pool_;
  pool->work_queued();
  asio::execution::execute(inner_, [pool, f = std::forward<F>(f)]() mutable {
    GrowingPool::Done done{pool};
    std::move(f)();
  });
}

}  // namespace palvorin::service
