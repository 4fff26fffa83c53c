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

std::string format_date(std::uint64_t millis) {
  // Civil date from a day count (proleptic Gregorian), days counted from
  // 0000-03-01 so that the leap day ends a year.
  const std::uint64_t days = millis / 86400000;
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - (doe == 146096 ? 1 : 0)) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = doy < 306 ? mp + 3 : mp - 9;
  const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(12);
  out.push_back(static_cast<char>('0' + day / 10));
  out.push_back(static_cast<char>('0' + day % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + month / 10));
  out.push_back(static_cast<char>('0' + month % 10));
  out.push_back('.');
  out += std::to_string(year);
  return out;
}

}  // namespace palvorin::store
