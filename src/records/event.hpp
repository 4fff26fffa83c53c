// The calendar event a meeting started in: its title and the invited people.
// Compact in the meeting's event.json, indented inside its meta.json.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct Attendee {
  std::string name;
  std::string email;  // as the calendar gave it, unchecked
  bool operator==(const Attendee&) const = default;
};

struct Event {
  std::string title;
  std::vector<Attendee> attendees;  // in the calendar's order
  bool operator==(const Event&) const = default;
};

template <>
struct Record<Attendee> {
  static constexpr std::string_view name = "Attendee";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("name", &Attendee::name), field("email", &Attendee::email)};
};

template <>
struct Record<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields =
      std::tuple{field("title", &Event::title), field("attendees", &Event::attendees)};
};

// One Event at the source's position; the source is left after it.
Event parse_event(JsonSource& src);
// The whole content of an event.json: one Event, then only white space.
std::expected<Event, std::string> parse_event_json(std::string_view text);
// The compact form, as event.json holds it.
std::string event_json(const Event& e);
// Writes the member `key` holding the event in the indented form.
void pretty_field_event(JsonWriter& w, std::string_view key, const Event& e);

}  // namespace palvorin::records
