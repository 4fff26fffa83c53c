/*
 * Checks the conversion of milliseconds since 1970 to UTC dates, the reading of the wall clock and
 * a clock moved by hand.
 */
#include <gtest/gtest.h>

#include "store/clock.hpp"

namespace palvorin::store {
namespace {

// A day is 86,400,000 ms, so one less is still 1 January. 2000 has a 29 February and 2100 has
// none; years above 9999 get a fifth digit.
TEST(FormatDate, UtcCalendarDates) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "01.01.1970"},
      {86'399'999, "01.01.1970"},
      {86'400'000, "02.01.1970"},
      {951'782'400'000, "29.02.2000"},
      {4'107'456'000'000, "28.02.2100"},
      {4'107'542'400'000, "01.03.2100"},
      {1'772'753'400'000, "05.03.2026"},  // 00:30 on 6 March in Central European Time
      {253'402'300'799'999, "31.12.9999"},
      {253'402'300'800'000, "01.01.10000"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(format_date(millis), text) << millis;
}

// Times before 1970 become 0 instead of wrapping to a huge unsigned value, and fractions of a
// millisecond are cut off: 1.999999999 s gives 1999.
TEST(NowMillis, WallClockSinceNineteenSeventy) {
  EXPECT_EQ(millis_since_1970(timespec{-1, 999'999'999}), 0u);
  EXPECT_EQ(millis_since_1970(timespec{-86400, 0}), 0u);
  EXPECT_EQ(millis_since_1970(timespec{0, 0}), 0u);
  EXPECT_EQ(millis_since_1970(timespec{1, 999'999'999}), 1999u);
  EXPECT_EQ(millis_since_1970(timespec{1'772'753'400, 500'000}), 1'772'753'400'000u);
  const auto a = now_millis();
  EXPECT_GT(a, 1'700'000'000'000u);
  EXPECT_LE(a, SystemClock{}.now_millis());
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock c(1000);
  const auto m = c.monotonic();
  EXPECT_EQ(c.now_millis(), 1000u);
  c.advance(std::chrono::milliseconds(400));
  EXPECT_EQ(c.now_millis(), 1400u);
  // Only the difference is compared, since the monotonic starting point is arbitrary.
  EXPECT_EQ(c.monotonic() - m, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace palvorin::store
