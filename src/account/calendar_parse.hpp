// The calendar provider's list of events read into the events a meeting can
// take its title and attendees from, and the small time and text helpers of
// the calendar code. Reading never fails: a reply of an unexpected shape
// gives fewer events, or none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/calendar_cache.hpp"

namespace palvorin::account {

// The video-meeting services whose addresses in an event's place or
// description make it a video call: each public host name for meeting links,
// lower case, followed by "/", searched in this order.
inline constexpr std::array<std::string_view, 10> kMeetingHosts = {
    "meet.google.com/",      // Google Meet
    "zoom.us/",              // Zoom
    "zoom.com/",             // Zoom
    "teams.microsoft.com/",  // Microsoft Teams, work and school accounts
    "teams.live.com/",       // Microsoft Teams, personal accounts
    "webex.com/",            // Webex
    "gotomeeting.com/",      // GoTo Meeting
    "meet.goto.com/",        // GoTo Meeting
    "whereby.com/",          // Whereby
    "meet.jit.si/",          // Jitsi Meet
};

std::vector<std::string> default_meeting_hosts();

// The events of an events reply ("items"), in the reply's order: cancelled
// events, birthdays, focus times, out-of-office and working-location entries,
// events without a clock time and events the user declined are left out.
std::vector<core::CalendarEvent> parse_calendar_events(
    const nlohmann::json& reply, const std::vector<std::string>& meeting_hosts);

// An RFC 3339 date-time with seconds and an offset ("2024-03-01T10:00:00+02:00",
// fractions ignored) as ms since 1970; nothing for any other text or a time
// before 1970. The day is checked against 1..31 only, so 31 February is 2 March.
std::optional<std::uint64_t> parse_event_time(std::string_view text);

// ms since 1970 as "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string format_utc_time(std::uint64_t millis);

// Control characters become spaces, white space runs become one space, the
// ends are trimmed, and at most `max_chars` characters are kept.
std::string clean_event_text(std::string_view text, std::size_t max_chars);

// "first.last+tag@host" → "First Last": two or three alphabetic pieces of at
// least two characters between ".", "_" and "-"; otherwise the empty text.
std::string name_from_address(std::string_view email);

}  // namespace palvorin::account
