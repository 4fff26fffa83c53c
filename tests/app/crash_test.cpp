/*
 * Checks how the program ends when something goes wrong, and how much stack its work gets. A
 * direct fatal call, an exception leaving a thread, a bare terminate and a failing build on the
 * big stack must each exit with 101 and leave a matching message on stderr. The dying statements
 * run in child processes, so the hook installed there never reaches the other tests.
 */
#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/big_stack.hpp"
#include "app/crash.hpp"

namespace palvorin::app {
namespace {

using ::testing::ExitedWithCode;

TEST(CrashDeathTest, BrokenContractsEndWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("kaputt"), ExitedWithCode(101), "^palvorin: fatal: kaputt\n$");
  EXPECT_EXIT(
      {
        install_crash_hook("/nonexistent");
        // An exception no one catches, as on any thread of the program.
        std::thread([] { throw std::runtime_error("nicht gefangen"); }).join();
      },
      ExitedWithCode(101), "nicht gefangen");
  EXPECT_EXIT(
      {
        install_crash_hook("/nonexistent");
        std::terminate();
      },
      ExitedWithCode(101), "fatal");
}

TEST(CrashDeathTest, AFailingContextBuildEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_big_stack([] { throw std::runtime_error("x"); }, "the application context"),
              ExitedWithCode(101), "the application context panicked during creation");
}

TEST(BigStack, RunsTheWorkOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  run_on_big_stack(
      [&] {
        pthread_attr_t attr;
        // The work asks about the thread it runs on, so the size compared below, 8388608 bytes, is
        // the one it really got.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      "work");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace palvorin::app
