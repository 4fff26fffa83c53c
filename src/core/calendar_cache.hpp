// The events of the linked calendar for the coming hours, kept in memory
// only, with the short-lived access token that fetched them. Core holds one
// under its own lock; the account side fills it, the meeting runs read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::core {

struct CalendarAttendee {
  std::string name;   // display name or one made from the address; may be empty
  std::string email;  // trimmed, lower case, always holds "@"
  bool me = false;    // the calendar's owner
  bool operator==(const CalendarAttendee&) const = default;
};

struct CalendarEvent {
  std::string title;  // may be empty
  std::vector<CalendarAttendee> attendees;
  std::uint64_t start = 0;  // ms since 1970
  std::uint64_t end = 0;    // ms since 1970, after start
  bool has_link = false;    // carries a video-meeting link
  bool operator==(const CalendarEvent&) const = default;
};

struct CalendarCache {
  std::vector<CalendarEvent> events;  // in start-time order
  std::optional<std::string> access_token;
  std::uint64_t token_expires_at = 0;
  // When the last successful refresh stored its events, and when the last
  // refresh that found a usable link began (ms since 1970).
  std::uint64_t fetched_at = 0;
  std::uint64_t tried_at = 0;
  // Advanced whenever the link is removed or replaced: a refresh that began
  // under an older generation writes nothing, so no events or token of a
  // removed link come back after the removal.
  std::uint64_t generation = 0;
};

// How long before `now` the stamp lies; a stamp after `now` counts as 0.
constexpr std::uint64_t stamp_age(std::uint64_t now, std::uint64_t stamp) {
  return now > stamp ? now - stamp : 0;
}

}  // namespace palvorin::core
