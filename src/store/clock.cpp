/*
 * Reads the system's wall, monotonic and boot clocks, and converts between day counts and calendar
 * dates with integer arithmetic alone. The two date conversions are inverses that share 400-year
 * eras of 146097 days and years starting in March; format_date builds on the second.
 */
#include "store/clock.hpp"

#include <thread>

namespace palvorin::store {

std::uint64_t millis_since_1970(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

std::uint64_t now_millis() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return millis_since_1970(t);
}

std::uint64_t SystemClock::now_millis() const { return store::now_millis(); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

std::chrono::nanoseconds BootTickClock::since_boot() const {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void SystemSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years counted from March, so that the leap day ends a year.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yoe 399, which keeps yoe within 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969 from March: era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 0, doe 135080 gives yoe 369, then doy
  // 306, mp 10, and so 1 January 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February of the following calendar
  // year.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_date(std::uint64_t millis) {
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(millis / 86400000));
  std::string out;
  out.reserve(12);
  out.push_back(static_cast<char>('0' + date.day / 10));
  out.push_back(static_cast<char>('0' + date.day % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + date.month / 10));
  out.push_back(static_cast<char>('0' + date.month % 10));
  out.push_back('.');
  out += std::to_string(date.year);
  return out;
}

}  // namespace palvorin::store
