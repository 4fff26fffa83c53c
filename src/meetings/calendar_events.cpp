/*
 * Finds the cached calendar event that fits a given time by filtering with candidate and ranking
 * with better, all inside the cache's guard, so that callers get a copy and no pointer into the
 * cache.
 */
#include "meetings/calendar_events.hpp"

#include <algorithm>

namespace palvorin::meetings {

using core::CalendarEvent;

namespace {

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  // The larger value comes first because unsigned subtraction would wrap.
  return a > b ? a - b : b - a;
}

bool candidate(const CalendarEvent& e, std::uint64_t t) {
  // With t = 1000000, an event that starts at 1300000 still counts, while one that ends at 1000000
  // is over.
  if (e.start > t + kEarlyStart || e.end <= t) return false;
  return e.has_link || std::any_of(e.attendees.begin(), e.attendees.end(),
                                   [](const core::CalendarAttendee& a) { return a.me; });
}

// Whether `a` is the better choice than `b` for time `t`.
bool better(const CalendarEvent& a, const CalendarEvent& b, std::uint64_t t) {
  if (a.has_link != b.has_link) return a.has_link;
  return distance(a.start, t) < distance(b.start, t);
}

}  // namespace

std::optional<CalendarEvent> event_at_time(core::Core& core, std::uint64_t t) {
  return core.calendar.with([t](core::CalendarCache& cache) -> std::optional<CalendarEvent> {
    const CalendarEvent* chosen = nullptr;
    for (const CalendarEvent& e : cache.events) {
      // better is strict, so on a tie the earlier event stays chosen.
      if (candidate(e, t) && (!chosen || better(e, *chosen, t))) chosen = &e;
    }
    if (!chosen) return std::nullopt;
    return *chosen;
  });
}

std::optional<records::Event> meeting_event_record(core::Core& core, std::uint64_t t) {
  auto event = event_at_time(core, t);
  if (!event) return std::nullopt;
  records::Event record{std::move(event->title), {}};
  for (auto& a : event->attendees)
    record.attendees.push_back({std::move(a.name), std::move(a.email)});
  return record;
}

}  // namespace palvorin::meetings
