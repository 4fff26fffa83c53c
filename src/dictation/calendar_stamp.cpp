/*
 * Measures the calendar cache's age at a meeting's start: 299999 ms gives false, 300000 ms true.
 */
#include "dictation/calendar_stamp.hpp"

namespace palvorin::dictation {

bool stamp_older_than_5_min(core::Core& core, std::uint64_t t) {
  return core.calendar.with(
      [t](core::CalendarCache& cache) { return core::stamp_age(t, cache.fetched_at) > 299999; });
}

}  // namespace palvorin::dictation
