/*
 * Checks events that reset themselves when a wait takes them, the naming of threads, and the texts
 * for result codes. The event tests set events, wait on a pair and then look at the descriptors to
 * see which are still signalled.
 */
#include "platform/audio_session.hpp"

#include <poll.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace palvorin::platform::audio_session {
namespace {

// A poll with timeout 0 returns at once and reads nothing, so looking does not use up the signal.
bool signalled(const Event& e) {
  pollfd p{e.descriptor(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(AutoResetEvent, OneWaitTakesAnyNumberOfSets) {
  auto a = *create_event();
  auto b = *create_event();
  EXPECT_FALSE(signalled(*a));
  ASSERT_TRUE(a->set());
  ASSERT_TRUE(a->set());
  Event* both[] = {a.get(), b.get()};
  EXPECT_EQ(wait_for_any(both), 0u);
  EXPECT_FALSE(signalled(*a));
}

TEST(AutoResetEvent, TheLowestSignalledIndexWinsAndTheOtherStaysSignalled) {
  auto a = *create_event();
  auto b = *create_event();
  // b is set first on purpose: the position in the array decides, not the order of the sets.
  b->set();
  a->set();
  Event* both[] = {a.get(), b.get()};
  EXPECT_EQ(wait_for_any(both), 0u);
  EXPECT_TRUE(signalled(*b));
  EXPECT_EQ(wait_for_any(both), 1u);
  EXPECT_FALSE(signalled(*b));
}

TEST(AutoResetEvent, ASetFromAnotherThreadWakesTheWaiter) {
  auto a = *create_event();
  auto b = *create_event();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->set();
  });
  Event* both[] = {a.get(), b.get()};
  EXPECT_EQ(wait_for_any(both), 1u);
  setter.join();
}

TEST(StreamThreads, NamesAreCutToWhatTheSystemKeeps) {
  std::string got;
  std::thread([&] {
    // Linux keeps 15 characters and a closing null, so the last two of these 17 are cut. An extra
    // thread leaves the test's own name alone.
    set_current_thread_name("sonvek_wasapi_out");
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  EXPECT_EQ(got, "sonvek_wasapi_o");
}

TEST(ResultCodes, MessagesOfKnownCodesAndOfOperatingSystemErrors) {
  // rfind from position 0 gives 0 only if the text starts with these words.
  EXPECT_EQ(result_message(kDeviceInvalidated)
                .value_or("")
                .rfind("The audio endpoint device has been unplugged", 0),
            0u);
  EXPECT_EQ(result_message(from_errno(EBADF)), "Bad file descriptor");
  EXPECT_FALSE(result_message(code(0x80041234)).has_value());
  EXPECT_FALSE(result_message(from_errno(4000)).has_value());
}

}  // namespace
}  // namespace palvorin::platform::audio_session
