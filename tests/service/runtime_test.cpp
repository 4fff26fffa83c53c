/*
 * Tests the building blocks for concurrent work: a mutex and a notifier for coroutines, blocking
 * work that can be told to stop, and a thread pool that grows on demand. The usual pattern is to
 * start a task, show with a short wait that it is still blocked, then unlock, notify or cancel and
 * collect its outcome. An empty outcome stands for a task that was cancelled before it produced a
 * value. The tests use real time, so their short waits are chosen well below the limits they are
 * compared with.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/async_mutex.hpp"
#include "service/growing_pool.hpp"
#include "service/notifier.hpp"
#include "service/runtime.hpp"

namespace palvorin::service {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Suspends the coroutine on a timer of its own executor and keeps no thread occupied. Cancelling
// the task ends the wait early with an exception.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when `wait` ends before `limit` passes.
Task<bool> ends_within(Task<void> wait, std::chrono::milliseconds limit) {
  // Both waits run side by side, and the one that ends first cancels the other. Index 0 stands for
  // the left operand, so it means that `wait` won the race.
  auto which = co_await (std::move(wait) || sleep_for(limit));
  co_return which.index() == 0;
}

TEST(AsyncMutex, TasksTakeTurns) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  // Plain integers are enough because they are changed under the mutex and read here after the
  // tasks have ended.
  int inside = 0, most_inside = 0, done = 0;
  // A coroutine lambda reaches its captures through the closure object, so `turn` has to outlive
  // the tasks started from it.
  auto turn = [&]() -> Task<bool> {
    auto guard = co_await mutex.lock();
    most_inside = std::max(most_inside, ++inside);
    // Suspends while holding the lock, which gives the other tasks a chance to enter. If the lock
    // let one in, most_inside would reach 2.
    co_await sleep_for(2ms);
    --inside;
    ++done;
    co_return true;
  };
  std::vector<TaskHandle<bool>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(turn()));
  for (auto& t : tasks) EXPECT_EQ(t.get(), true);
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(done, 8);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledHolderReleasesTheLock) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  std::atomic<bool> holding = false;
  auto hold = [&]() -> Task<bool> {
    auto guard = co_await mutex.lock();
    holding = true;
    // Far longer than the test takes, so cancelling is what ends the holder.
    co_await sleep_for(60s);
    co_return true;
  };
  auto holder = rt.spawn(hold());
  while (!holding) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(mutex.is_locked());

  auto take = [&]() -> Task<bool> {
    auto guard = co_await mutex.lock();
    co_return guard.owns_lock();
  };
  auto next = rt.spawn(take());
  // The second task must still be waiting here, or its success below would prove nothing about the
  // release.
  EXPECT_FALSE(next.wait_for(20ms));
  holder.cancel();
  EXPECT_EQ(holder.get(), std::nullopt);
  // Cancelling unwinds the holder's coroutine, which destroys its guard and lets the waiting task
  // in.
  EXPECT_EQ(next.get(), true);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterNeverTakesTheLock) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  // Taken from the test's own thread without a coroutine, so the test decides when the lock is
  // released.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());

  std::atomic<bool> got_lock = false;
  auto take = [&]() -> Task<bool> {
    auto g = co_await mutex.lock();
    got_lock = true;
    co_return true;
  };
  auto waiter = rt.spawn(take());
  EXPECT_FALSE(waiter.wait_for(20ms));
  waiter.cancel();
  EXPECT_EQ(waiter.get(), std::nullopt);

  // Unlocking comes after the waiter was cancelled, so the mutex must not pass the lock to a task
  // that is gone.
  guard->unlock();
  EXPECT_FALSE(got_lock);
  EXPECT_FALSE(mutex.is_locked());
  // The guard is a temporary, so the lock is released again at the end of this statement.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Notifier, OneNotificationIsKeptWhenNobodyWaits) {
  Runtime rt(2, 1);
  Notifier notifier;
  notifier.notify();
  // Two notifications with nobody waiting count as one: the first wait ends at once, and the
  // second runs out its 30 ms.
  notifier.notify();
  // The closure is a temporary, which is enough here because block_on finishes the coroutine
  // within the same expression.
  auto waits = rt.block_on([&]() -> Task<std::pair<bool, bool>> {
    bool first = co_await ends_within(notifier.wait(), 1s);
    bool second = co_await ends_within(notifier.wait(), 30ms);
    co_return std::pair{first, second};
  }());
  ASSERT_TRUE(waits);
  EXPECT_TRUE(waits->first);
  EXPECT_FALSE(waits->second);
}

TEST(Notifier, WakesAWaitingTaskAndACancelledWaitTakesNothing) {
  Runtime rt(2, 1);
  Notifier notifier;
  // The timed-out wait was cancelled by the race; the next notification must
  // still reach the next wait.
  auto first = rt.block_on(ends_within(notifier.wait(), 10ms));
  EXPECT_EQ(first, false);

  auto wait = [&]() -> Task<bool> {
    co_await notifier.wait();
    co_return true;
  };
  auto waiter = rt.spawn(wait());
  EXPECT_FALSE(waiter.wait_for(20ms));
  notifier.notify();
  EXPECT_EQ(waiter.get(), true);
}

TEST(Notifier, ATimedWaitEndsByNotificationOrByTimeAndTakesOneNotificationAtMost) {
  Runtime rt(2, 1);
  Notifier notifier;
  // A kept notification ends it at once.
  notifier.notify();
  EXPECT_EQ(rt.block_on(notifier.wait_for(10s)), true);

  // Without one it ends once the time has passed, not before.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(notifier.wait_for(50ms)), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // One while it waits ends it; its timer, running out later, takes nothing.
  auto woken = rt.spawn(notifier.wait_for(200ms));
  EXPECT_FALSE(woken.wait_for(20ms));
  notifier.notify();
  EXPECT_EQ(woken.get(), true);
  // 20 ms have passed in the check above; with these 250 ms the 200 ms timer of the finished wait
  // has certainly run out before the next notification.
  std::this_thread::sleep_for(250ms);
  notifier.notify();
  EXPECT_EQ(rt.block_on(notifier.wait_for(10ms)), true);

  // A cancelled one takes nothing either.
  auto cancelled = rt.spawn(notifier.wait_for(10s));
  EXPECT_FALSE(cancelled.wait_for(20ms));
  cancelled.cancel();
  EXPECT_EQ(cancelled.get(), std::nullopt);
  notifier.notify();
  EXPECT_EQ(rt.block_on(notifier.wait_for(10s)), true);
}

TEST(RunBlocking, CancellingTheTaskTellsTheWork) {
  Runtime rt(2, 1);
  std::atomic<bool> started = false;
  auto work = [&]() -> Task<bool> {
    co_return co_await run_blocking(rt.blocking_executor(), [&](CancelFlag& flag) {
      started = true;
      // Ends the loop after 5 s even if the flag is never set. The work then returns false, so the
      // test fails instead of hanging.
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (!flag.cancelled() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      return flag.cancelled();
    });
  };
  auto task = rt.spawn(work());
  while (!started) std::this_thread::sleep_for(1ms);
  task.cancel();
  ASSERT_TRUE(task.wait_for(2s));
  // The work's own return value still arrives although the task was cancelled, unlike the empty
  // outcome of a cancelled lock or wait.
  EXPECT_EQ(task.get(), true);
}

TEST(GrowingPool, StartsThreadsOnlyAsWorkArrivesAndUpToItsLimit) {
  GrowingPool pool(3, "test-pool");
  EXPECT_EQ(pool.thread_count(), 0u);

  // One piece of work runs on a thread with one more kept free.
  std::atomic<int> ran = 0;
  asio::post(pool.get_executor(), [&] { ++ran; });
  while (ran < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 2u);

  // Work that waits for later work still gets it done: each piece finds a
  // thread while the limit allows, and the limit holds.
  std::atomic<int> running = 0;
  std::atomic<bool> release = false;
  // Three pieces that block until released need all three threads of the limit, the kept free one
  // included.
  for (int i = 0; i < 3; ++i)
    asio::post(pool.get_executor(), [&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
    });
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (running < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running, 3);
  asio::post(pool.get_executor(), [&] { ++ran; });
  std::this_thread::sleep_for(20ms);
  // The fourth piece has to queue: ran is still 1 from the first piece, and the pool may not start
  // a fourth thread for it.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.thread_count(), 3u);
  // Frees the threads, so the queued piece can run and bring ran to 2.
  release = true;
  while (ran < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(GrowingPool, TimersFireWhileEveryOtherThreadIsBusy) {
  GrowingPool pool(8, "test-pool");
  std::atomic<bool> release = false;
  auto block = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  asio::post(pool.get_executor(), block);
  std::atomic<bool> waiting = false;
  auto waited = spawn(pool.get_executor(), [&]() -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    waiting = true;
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }());
  while (!waiting) std::this_thread::sleep_for(1ms);
  // Posted after the timer coroutine has started, so this piece may occupy the thread that was
  // free to serve the timer. The pool must then supply another one, which its limit of 8 allows.
  asio::post(pool.get_executor(), block);
  // Does not stop the test on failure, because the two blocking pieces must still be released
  // below.
  EXPECT_TRUE(waited.wait_for(2s));
  release = true;
  EXPECT_EQ(waited.get(), true);
}

}  // namespace
}  // namespace palvorin::service
