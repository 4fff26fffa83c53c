/*
 * Checks when the calendar cache counts as older than five minutes: at an age of exactly 300000
 * ms, but not at 299999.
 */
#include "dictation/calendar_stamp.hpp"

#include <gtest/gtest.h>

#include "test_support/core_fixture.hpp"

namespace palvorin::dictation {
namespace {

using CalendarStamp = core::CoreFixture;

TEST_F(CalendarStamp, IsOlderThanFiveMinutesFromTheThreeHundredThousandthMillisecond) {
  // Never fetched: counts as fetched at 0.
  EXPECT_TRUE(stamp_older_than_5_min(core, 300000));
  EXPECT_FALSE(stamp_older_than_5_min(core, 299999));
  const std::uint64_t fetched = 1709280000000;
  core.calendar.with([&](core::CalendarCache& c) { c.fetched_at = fetched; });
  EXPECT_FALSE(stamp_older_than_5_min(core, fetched + 299999));
  EXPECT_TRUE(stamp_older_than_5_min(core, fetched + 300000));
  // The stamp is 400000 ms ahead of t. An unsigned difference would wrap and look very old, so
  // this must count as fresh.
  EXPECT_FALSE(stamp_older_than_5_min(core, fetched - 400000));  // a stamp after t
}

}  // namespace
}  // namespace palvorin::dictation
