// How the program tells time. Points in time that are stored, sent or compared
// with stored ones are milliseconds since 1970 (wall clock); elapsed time inside
// the process uses the monotonic clock. Both come from an injected Clock so
// that timing rules are tested without sleeping.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace palvorin::store {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 for a clock set before 1970.
  virtual std::uint64_t now_millis() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_millis() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t millis = 0) : millis_(millis) {}
  std::uint64_t now_millis() const override { return millis_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_.load()));
  }
  void set_millis(std::uint64_t m) { millis_ = m; }
  void advance(std::chrono::milliseconds d) {
    millis_ += static_cast<std::uint64_t>(d.count());
    mono_ += d.count();
  }

 private:
  std::atomic<std::uint64_t> millis_;
  std::atomic<std::int64_t> mono_{0};
};

// How the program waits: injected beside the clock, so that a wait in a
// timing rule costs a test nothing.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;
};

// Waits by moving a manual clock on at once.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::milliseconds duration) override { clock_.advance(duration); }

 private:
  ManualClock& clock_;
};

// Time since boot that goes on counting while the computer sleeps (the
// monotonic clock stops then), so a long gap between two readings shows a
// sleep.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual std::chrono::nanoseconds since_boot() const = 0;
};

class BootTickClock final : public TickClock {
 public:
  std::chrono::nanoseconds since_boot() const override;
};

class ManualTickClock final : public TickClock {
 public:
  std::chrono::nanoseconds since_boot() const override {
    return std::chrono::nanoseconds(ns_.load());
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// The wall clock of the system, in milliseconds since 1970.
std::uint64_t now_millis();
// A wall-clock reading in milliseconds since 1970; 0 before 1970.
std::uint64_t millis_since_1970(const timespec& t);

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days from 1970-01-01 to the date; a day past the month's end runs on into
// the next month (31 February is 2 or 3 March).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// The date `days` days after 1970-01-01 (before it when negative).
CivilDate civil_from_days(std::int64_t days);

// The UTC calendar date of `millis` as DD.MM.YYYY (05.03.2026).
std::string format_date(std::uint64_t millis);

}  // namespace palvorin::store
