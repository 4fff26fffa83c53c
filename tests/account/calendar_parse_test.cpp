/*
 * Feeds JSON built in the tests to parse_calendar_events and its helpers and compares the events,
 * times, texts and names that come out; no request is sent. event() and attendee() make an
 * ordinary item, and a test adds or replaces members to reach one rule at a time. An item that
 * breaks a rule is left out of the result without an error, and the rest of the list is still
 * read. Members of an unexpected JSON type, such as a numeric status, count as missing.
 */
#include "account/calendar_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvorin::account {
namespace {

using core::CalendarAttendee;
using core::CalendarEvent;
using nlohmann::json;

constexpr std::uint64_t kMarch1At8 = 1709280000000;  // 2024-03-01T08:00:00Z

// An ordinary event from 08:00 to 09:00 on 1 March 2024 with `extra` members.
json event(json extra = json::object()) {
  json e = {{"summary", "Planung"},
            {"start", {{"dateTime", "2024-03-01T08:00:00Z"}}},
            {"end", {{"dateTime", "2024-03-01T09:00:00Z"}}}};
  // update() replaces whole members: an extra "start" would take the place of the default object,
  // not be merged into it.
  e.update(extra);
  return e;
}

std::vector<CalendarEvent> parse(std::vector<json> items) {
  return parse_calendar_events(json{{"items", items}}, default_meeting_hosts());
}

json attendee(std::string email, json extra = json::object()) {
  json a = {{"email", std::move(email)}};
  a.update(extra);
  return a;
}

TEST(CalendarTime, ReadsRfc3339TextsToTheMillisecond) {
  // Offsets are taken off to reach UTC: 07:30 at -00:30 is 08:00. Fractions are dropped, not
  // rounded, so .999999999 still gives 08:00:00. The day is checked against 1 to 31 and not
  // against the month, hence 31 February, two days past the 29th, lands on 2 March. A missing
  // offset, an offset without its colon or a character after the end gives no value.
  const struct {
    const char* text;
    std::optional<std::uint64_t> millis;
  } cases[] = {
      {"2024-03-01T10:00:00+02:00", kMarch1At8},
      {"2024-03-01T08:00:00Z", kMarch1At8},
      {"2024-03-01t08:00:00.123z", kMarch1At8},
      {"2024-03-01T07:30:00-00:30", kMarch1At8},
      {"2024-03-01T08:00:00.Z", kMarch1At8},
      {"2024-03-01T08:00:00.999999999+00:00", kMarch1At8},
      {"2024-03-01T07:59:60Z", kMarch1At8},     // a leap second counts as one more second
      {"2024-02-31T08:00:00Z", 1709366400000},  // runs on into 2 March
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T23:59:59Z", 951868799000},
      {"2024-03-01T08:00:00", std::nullopt},
      {"2024-03-01T08:00Z", std::nullopt},
      {"2024-03-01T08:00:00+0200", std::nullopt},
      {"2024-03-01T08:00:00Z ", std::nullopt},
      {"2024-03-01 08:00:00Z", std::nullopt},
      {"2024-03-01T08:00:00+02:00Z", std::nullopt},
      {"2024-13-01T08:00:00Z", std::nullopt},
      {"2024-03-00T08:00:00Z", std::nullopt},
      {"2024-03-32T08:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T08:60:00Z", std::nullopt},
      {"2024-03-01T08:00:61Z", std::nullopt},
      {"2024-3-01T08:00:00Z", std::nullopt},
      {"2024-03-01T08:00:0aZ", std::nullopt},
      {"2024-03-01T08:00:00+0a:00", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970 in UTC
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_event_time(c.text), c.millis) << c.text;
  }
}

TEST(CalendarTime, WritesUtcWithWholeSeconds) {
  EXPECT_EQ(format_utc_time(kMarch1At8), "2024-03-01T08:00:00Z");
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(format_utc_time(kMarch1At8 + 999), "2024-03-01T08:00:00Z");
  EXPECT_EQ(format_utc_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_time(951868799000), "2000-02-29T23:59:59Z");
  EXPECT_EQ(format_utc_time(kMarch1At8 + 10800000), "2024-03-01T11:00:00Z");
}

TEST(CalendarText, CleansWhiteSpaceAndControlsAndCutsCharacters) {
  EXPECT_EQ(clean_event_text("  Team\n\tSync  ", 200), "Team Sync");
  // The literal is split because a hex escape takes in the hex digits that follow it, so the
  // letter b would become part of the first one. Controls and Unicode spaces, here U+0085, U+00A0
  // and U+3000, become a plain space.
  EXPECT_EQ(clean_event_text("a\x01"
                             "b\x7f"
                             "c\u0085d\u00a0e\u3000f",
                             200),
            "a b c d e f");
  EXPECT_EQ(clean_event_text(std::string(250, 'x'), 200), std::string(200, 'x'));
  std::string umlauts;
  for (int i = 0; i < 90; ++i) umlauts += "ä";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "ä";
  // An ä takes two bytes in UTF-8, so a cut at 80 bytes would leave 40 characters; the limit
  // counts characters.
  EXPECT_EQ(clean_event_text(umlauts, 80), eighty);
  EXPECT_EQ(clean_event_text(" \n ", 200), "");
}

TEST(CalendarNames, AreMadeFromTheAddressWhenTheCalendarGivesNone) {
  // Text from a plus on is ignored, and dots, underscores and hyphens part the words. Two or three
  // words give a name; one or four words, an empty word, a single letter or a digit give none. The
  // accented cases show that upper and lower case are set beyond ASCII too.
  const struct {
    const char* email;
    const char* name;
  } cases[] = {
      {"first.last+news@example.ch", "First Last"},
      {"first_middle-last@example.ch", "First Middle Last"},
      {"ANNA.MÜLLER@example.ch", "Anna Müller"},
      {"élodie.dupont@example.fr", "Élodie Dupont"},
      {"f.last@example.ch", ""},
      {"first.last2@example.ch", ""},
      {"first..last@example.ch", ""},
      {".first.last@example.ch", ""},
      {"one.two.three.four@example.ch", ""},
      {"single@example.ch", ""},
      {"+first.last@example.ch", ""},
  };
  for (const auto& c : cases) {
    const auto events = parse({event({{"attendees", json::array({attendee(c.email)})}})});
    ASSERT_EQ(events.size(), 1u) << c.email;
    ASSERT_EQ(events[0].attendees.size(), 1u) << c.email;
    EXPECT_EQ(events[0].attendees[0].name, c.name) << c.email;
  }
}

TEST(CalendarEvents, KeepOnlyEventsAtAClockTimeThatTheUserTakesPartIn) {
  // All-day events carry a date in place of a dateTime.
  json all_day = event();
  all_day["start"] = {{"date", "2024-03-01"}};
  all_day["end"] = {{"date", "2024-03-02"}};
  // Ends when it starts; an event of no length is dropped like one that runs backwards.
  json no_time = event();
  no_time["end"]["dateTime"] = "2024-03-01T08:00:00Z";
  json backwards = event();
  backwards["end"]["dateTime"] = "2024-03-01T07:00:00Z";
  json no_offset = event();
  no_offset["start"]["dateTime"] = "2024-03-01T08:00:00";
  json untitled = event();
  untitled.erase("summary");

  // The first ten items each break one rule and are dropped; the last three are kept in the order
  // given.
  const auto events = parse({
      event({{"status", "cancelled"}}), event({{"eventType", "birthday"}}),
      event({{"eventType", "focusTime"}}), event({{"eventType", "outOfOffice"}}),
      event({{"eventType", "workingLocation"}}), all_day, no_time, backwards, no_offset,
      event({{"attendees",
              json::array(
                  {attendee("me@example.ch", {{"self", true}, {"responseStatus", "declined"}})})}}),
      event({{"summary", "  Wochen\n\tgespräch  "},
             {"eventType", "default"},
             {"status", "confirmed"}}),
      untitled,
      event({{"status", 7},
             {"eventType", json::array({"birthday"})}}),  // of other types: as if missing
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (CalendarEvent{"Wochen gespräch", {}, kMarch1At8, kMarch1At8 + 3600000, false}));
  EXPECT_EQ(events[1].title, "");
  EXPECT_EQ(events[2].title, "Planung");

  EXPECT_TRUE(parse_calendar_events(json::object(), default_meeting_hosts()).empty());
  // An object where the list should be, and on the next line a list where the outer object should
  // be, both give no events.
  EXPECT_TRUE(parse_calendar_events(json{{"items", event()}}, default_meeting_hosts()).empty());
  EXPECT_TRUE(parse_calendar_events(json::array({event()}), default_meeting_hosts()).empty());
  EXPECT_EQ(parse({event({{"summary", std::string(250, 's')}})})[0].title, std::string(200, 's'));
}

TEST(CalendarEvents, ListAttendeesOnceWithoutRoomsAndDecliners) {
  // Addresses are trimmed and put in lower case before they are compared, so the second Anna is a
  // duplicate and the first name stays. A display name that is itself an address gives way to one
  // made from the e-mail. "true" and 1 are not JSON booleans, so Eva counts neither as the user
  // nor as a room.
  const auto events = parse(
      {event({{"attendees",
               json::array({
                   attendee(" Anna.Muster@Example.CH ", {{"displayName", "  Anna \n Muster "}}),
                   attendee("anna.muster@example.ch", {{"displayName", "Zweite"}}),
                   attendee("no-at-sign", {{"displayName", "Ohne"}}),
                   json{{"displayName", "Ohne Adresse"}},
                   attendee("raum@resource.example.ch", {{"resource", true}}),
                   attendee("nein@example.ch", {{"responseStatus", "declined"}}),
                   attendee("me@example.ch", {{"self", true}, {"responseStatus", "accepted"}}),
                   attendee("max.meier@example.ch", {{"displayName", "max@example.ch"}}),
                   attendee("eva.frei@example.ch", {{"self", "true"}, {"resource", 1}}),
               })}})});
  ASSERT_EQ(events.size(), 1u);
  // The user's own name stays empty because "me" is a single word, from which no name is made.
  const std::vector<CalendarAttendee> expected = {
      {"Anna Muster", "anna.muster@example.ch", false},
      {"", "me@example.ch", true},
      {"Max Meier", "max.meier@example.ch", false},
      {"Eva Frei", "eva.frei@example.ch", false},
  };
  EXPECT_EQ(events[0].attendees, expected);
}

TEST(CalendarEvents, KeepTheFirstHundredAttendees) {
  json list = json::array();
  for (int i = 0; i < 105; ++i) list.push_back(attendee("p" + std::to_string(i) + "@example.ch"));
  list.push_back(attendee("me@example.ch", {{"self", true}, {"responseStatus", "declined"}}));
  json kept = list;
  // Without the refusal 105 attendees remain, p0 to p104, of which p0 to p99 are kept.
  kept.erase(kept.end() - 1);
  // Past the hundredth the user's own refusal still counts.
  EXPECT_TRUE(parse({event({{"attendees", list}})}).empty());
  const auto events = parse({event({{"attendees", kept}})});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].attendees.size(), 100u);
  EXPECT_EQ(events[0].attendees.back().email, "p99@example.ch");
}

TEST(CalendarEvents, TellVideoCallsByLinkEntryPointOrMeetingAddress) {
  const auto entry_points = [](json points) {
    return json{{"conferenceData", {{"entryPoints", points}}}};
  };
  const json phone_only =
      entry_points(json::array({{{"entryPointType", "phone"}, {"uri", "tel:+41-44-000"}}}));
  // An empty hangoutLink does not end the search, and the addresses are matched without regard to
  // case. A phone entry point is no video call, but a video one beside it is enough. A location or
  // description that is no string is passed over.
  const struct {
    json extra;
    bool has_link;
  } cases[] = {
      {{{"hangoutLink", ""},
        {"description", "Einwahl: HTTPS://TEAMS.MICROSOFT.COM/l/meetup-join/19%3ameeting"}},
       true},
      {phone_only, false},
      {{{"hangoutLink", "https://meet.google.com/abc-defg-hij"}}, true},
      {entry_points(
           json::array({json{{"entryPointType", "phone"}}, json{{"entryPointType", "video"}}})),
       true},
      {{{"location", "Zoom: https://us02web.zoom.us/j/123"}}, true},
      {{{"location", "Sitzungszimmer 3"}, {"description", "https://example.webex.com/meet/x"}},
       true},
      {{{"location", "meet.example.org/team"}}, false},
      {{{"location", 5}, {"description", json::array({"meet.jit.si/room"})}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    const auto events = parse({event(c.extra)});
    ASSERT_EQ(events.size(), 1u) << c.extra;
    EXPECT_EQ(events[0].has_link, c.has_link) << c.extra;
  }
  // The list of meeting addresses is a setting.
  const auto own = parse_calendar_events(
      json{{"items", json::array({event({{"location", "meet.example.org/team"}})})}},
      {"meet.example.org/"});
  ASSERT_EQ(own.size(), 1u);
  // The same location gave no link with the default list above.
  EXPECT_TRUE(own[0].has_link);
}

}  // namespace
}  // namespace palvorin::account
