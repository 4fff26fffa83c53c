/*
 * Checks which cached calendar event is taken for a moment in time, and what of it a meeting
 * keeps. Each test fills the calendar cache of the fixture's Core first, because event_at_time and
 * meeting_event_record read the events from there. Times are in milliseconds, laid out around kT.
 */
#include "meetings/calendar_events.hpp"

#include <gtest/gtest.h>

#include "test_support/core_fixture.hpp"

namespace palvorin::meetings {
namespace {

using core::CalendarAttendee;
using core::CalendarEvent;

constexpr std::uint64_t kT = 1709280000000;
constexpr std::uint64_t kMin = 60000;

const CalendarAttendee kMe{"", "me@example.ch", true};
const CalendarAttendee kOther{"Anna Muster", "anna@example.ch", false};

CalendarEvent event(std::string title, std::int64_t start_min, std::int64_t end_min, bool link,
                    std::vector<CalendarAttendee> attendees = {}) {
  // A negative minute wraps when multiplied as unsigned, and the addition wraps it back: -30 gives
  // kT - 1800000.
  return {std::move(title), std::move(attendees), kT + start_min * kMin, kT + end_min * kMin, link};
}

struct CalendarEvents : core::CoreFixture {
  void cache(std::vector<CalendarEvent> events) {
    core.calendar.with([&](core::CalendarCache& c) { c.events = std::move(events); });
  }
  std::string chosen(std::uint64_t t) {
    const auto e = event_at_time(core, t);
    return e ? e->title : "-";
  }
};

TEST_F(CalendarEvents, ChoosesTheRunningOrNextEventWithALinkOrTheUser) {
  // An event counts from five minutes before its start until just before its end, and needs a link
  // or the user among its attendees. Among those that count, a link comes first, then the smallest
  // distance to the start in either direction: starts at -2 and +2 tie, so list order decides.
  const struct {
    const char* what;
    std::vector<CalendarEvent> events;
    const char* chosen;
  } cases[] = {
      {"empty cache", {}, "-"},
      {"running with link", {event("a", -30, 30, true)}, "a"},
      {"starts in exactly five minutes", {event("a", 5, 60, true)}, "a"},
      {"starts a millisecond later", {{"a", {}, kT + 5 * kMin + 1, kT + 60 * kMin, true}}, "-"},
      {"ended at t", {event("a", -60, 0, true)}, "-"},
      {"neither link nor user", {event("a", -30, 30, false, {kOther})}, "-"},
      {"the user attends", {event("a", -30, 30, false, {kOther, kMe})}, "a"},
      {"a link wins over nearness",
       {event("near", 0, 30, false, {kMe}), event("far", -50, 30, true)},
       "far"},
      {"the nearest start wins",
       {event("early", -20, 30, true), event("soon", 3, 30, true)},
       "soon"},
      {"on a tie the earlier in the list",
       {event("before", -2, 30, true), event("after", 2, 30, true)},
       "before"},
  };
  for (const auto& c : cases) {
    cache(c.events);
    EXPECT_EQ(chosen(kT), c.chosen) << c.what;
  }
}

TEST_F(CalendarEvents, TheMeetingKeepsTitleAndAttendeesNamesAndAddresses) {
  cache({event("Planung", -5, 30, true, {kOther, kMe})});
  const auto record = meeting_event_record(core, kT);
  ASSERT_TRUE(record);
  // The mark for the user is dropped, but the user stays in the list, even with an empty name.
  EXPECT_EQ(*record, (records::Event{"Planung",
                                     {{"Anna Muster", "anna@example.ch"}, {"", "me@example.ch"}}}));
  EXPECT_EQ(records::event_json(*record),
            R"({"title":"Planung","attendees":[{"name":"Anna Muster","email":"anna@example.ch"},)"
            R"({"name":"","email":"me@example.ch"}]})");
  // The event ended at minute 30, so a minute later there is no record.
  EXPECT_FALSE(meeting_event_record(core, kT + 31 * kMin));
}

}  // namespace
}  // namespace palvorin::meetings
