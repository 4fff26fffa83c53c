/*
 * Turns the provider's JSON reply into CalendarEvent values and holds the time and text helpers
 * that go with it. parse_calendar_events walks the items and drops one by its kind, its times or
 * the user's refusal before it cleans the title and searches for links. The JSON accessors at the
 * top give null or false for a missing or wrongly typed member, so the readers built on them
 * simply test for that. No state is kept between calls.
 */
#include "account/calendar_parse.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "store/clock.hpp"

namespace palvorin::account {

using core::CalendarAttendee;
using core::CalendarEvent;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxAttendees = 100;
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxNameChars = 80;

// Members of another JSON type than the one asked for count as missing.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
const std::string* text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // The type is tested first because get_ref throws on any other type. The pointer leads into the
  // reply, which must outlive it.
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}
bool is_true(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}
bool text_is(const json& object, std::string_view key, std::string_view wanted) {
  const std::string* value = text_member(object, key);
  return value && *value == wanted;
}

std::optional<std::uint64_t> event_time(const json& event, std::string_view key) {
  const json* when = member(event, key);
  const std::string* text = when ? text_member(*when, "dateTime") : nullptr;
  if (!text) return std::nullopt;
  return parse_event_time(*text);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number in text[at, at + len), all ASCII digits, or nothing.
std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t len) {
  // The caller must know that at + len lies within text. With at most four digits asked for, the
  // value cannot overflow.
  std::int64_t value = 0;
  for (std::size_t i = at; i < at + len; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A value wider than width is written whole: 7 at width 2 gives "07", 123 stays "123".
void append_padded(std::string& out, std::int64_t value, std::size_t width) {
  std::string digits_text = std::to_string(value);
  if (digits_text.size() < width) out.append(width - digits_text.size(), '0');
  out += digits_text;
}

bool has_video_entry_point(const json& event) {
  const json* conference = member(event, "conferenceData");
  const json* points = conference ? member(*conference, "entryPoints") : nullptr;
  if (!points || !points->is_array()) return false;
  return std::any_of(points->begin(), points->end(),
                     [](const json& point) { return text_is(point, "entryPointType", "video"); });
}

bool names_meeting_host(const json& event, std::string_view key,
                        const std::vector<std::string>& hosts) {
  const std::string* text = text_member(event, key);
  if (!text) return false;
  const std::string lower = base::lower_text(*text);
  // Only the event's text is lowered, so the hosts must be lower case already. A plain substring
  // search lets "eu.zoom.us/j/1" match "zoom.us/".
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
    return lower.find(host) != std::string::npos;
  });
}

bool has_meeting_link(const json& event, const std::vector<std::string>& hosts) {
  if (const std::string* hangout = text_member(event, "hangoutLink"); hangout && !hangout->empty())
    return true;
  return has_video_entry_point(event) || names_meeting_host(event, "location", hosts) ||
         names_meeting_host(event, "description", hosts);
}

// The user's own refusal is kept apart from the list because it drops the whole event, not just
// one attendee.
struct Attendees {
  std::vector<CalendarAttendee> list;
  bool declined_by_me = false;
};

Attendees read_attendees(const json& event) {
  Attendees out;
  const json* attendees = member(event, "attendees");
  if (!attendees || !attendees->is_array()) return out;
  for (const json& entry : *attendees) {
    if (is_true(entry, "resource")) continue;  // a room or a piece of equipment
    const std::string* raw = text_member(entry, "email");
    // Lower case makes the duplicate test below treat "A@host" and "a@host" as one address.
    std::string email = base::lower_text(base::trim_white_space(raw ? *raw : std::string()));
    if (email.find('@') == std::string::npos) continue;
    const bool me = is_true(entry, "self");
    if (text_is(entry, "responseStatus", "declined")) {
      if (me) out.declined_by_me = true;
      continue;
    }
    std::string name;
    if (const std::string* display = text_member(entry, "displayName")) {
      name = clean_event_text(*display, kMaxNameChars);
      // A display name with "@" is taken for an address; clearing it leaves the name to
      // name_from_address.
      if (name.find('@') != std::string::npos) name.clear();
    }
    if (name.empty()) name = name_from_address(email);
    // The loop goes on past the cap instead of ending, since a later entry may still carry the
    // user's refusal.
    if (out.list.size() >= kMaxAttendees) continue;
    // The first entry of an address wins, with its name and its self mark.
    const bool known = std::any_of(out.list.begin(), out.list.end(),
                                   [&](const CalendarAttendee& a) { return a.email == email; });
    if (!known) out.list.push_back({std::move(name), std::move(email), me});
  }
  return out;
}

bool skipped_kind(const json& event) {
  if (text_is(event, "status", "cancelled")) return true;
  const std::string* type = text_member(event, "eventType");
  return type && (*type == "birthday" || *type == "focusTime" || *type == "outOfOffice" ||
                  *type == "workingLocation");
}

}  // namespace

std::vector<std::string> default_meeting_hosts() {
  return {kMeetingHosts.begin(), kMeetingHosts.end()};
}

std::vector<CalendarEvent> parse_calendar_events(const json& reply,
                                                 const std::vector<std::string>& meeting_hosts) {
  std::vector<CalendarEvent> events;
  const json* items = member(reply, "items");
  if (!items || !items->is_array()) return events;
  for (const json& item : *items) {
    if (skipped_kind(item)) continue;
    // All-day events carry a date instead of a date-time and fall out here.
    const auto start = event_time(item, "start");
    const auto end = event_time(item, "end");
    // Events of no or negative length go too, so start is below end in each event returned.
    if (!start || !end || *start >= *end) continue;
    Attendees attendees = read_attendees(item);
    if (attendees.declined_by_me) continue;
    const std::string* summary = text_member(item, "summary");
    events.push_back(CalendarEvent{
        clean_event_text(summary ? *summary : std::string(), kMaxTitleChars),
        std::move(attendees.list), *start, *end, has_meeting_link(item, meeting_hosts)});
  }
  return events;
}

std::optional<std::uint64_t> parse_event_time(std::string_view text) {
  // The shortest accepted text has 19 characters up to the seconds plus "Z", so 20. The length is
  // tested first because the fixed positions are read without further bounds checks.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 lets a leap second through; the sum below turns 23:59:60 into 00:00:00 of the next
  // day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;

  std::size_t at = 19;
  // Index 19 exists thanks to the length test. A fraction running to the end leaves an empty
  // offset, which is refused below.
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
  }
  const std::string_view offset = text.substr(at);
  std::int64_t shift = 0;  // seconds to add to reach UTC
  if (offset == "Z" || offset == "z") {
    shift = 0;
  } else if (offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && offset[3] == ':') {
    const auto hours = digits(offset, 1, 2);
    const auto minutes = digits(offset, 4, 2);
    if (!hours || !minutes) return std::nullopt;
    shift = (*hours * 60 + *minutes) * 60;
    // The offset of a zone ahead of UTC is subtracted: "+02:00" gives 7200, then -7200, and 10:00
    // becomes 08:00 UTC.
    if (offset[0] == '+') shift = -shift;
  } else {
    return std::nullopt;
  }

  const std::int64_t seconds = store::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                               *minute * 60 + *second + shift;
  // The sum is signed so that times before 1970 show up here, ahead of the cast:
  // 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000;
}

std::string format_utc_time(std::uint64_t millis) {
  const auto seconds = static_cast<std::int64_t>(millis / 1000);
  const store::CivilDate date = store::civil_from_days(seconds / 86400);
  const std::int64_t of_day = seconds % 86400;
  std::string out;
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, of_day % 60, 2);
  out.push_back('Z');
  return out;
}

std::string clean_event_text(std::string_view text, std::size_t max_chars) {
  std::u32string chars = base::text_to_chars(text);
  for (char32_t& c : chars) {
    // Done before the split, so a tab or line break separates words instead of staying inside
    // them.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  std::u32string joined;
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && base::is_white_space(chars[i])) ++i;
    const std::size_t start = i;
    while (i < chars.size() && !base::is_white_space(chars[i])) ++i;
    // Only white space was left; without this exit a trailing space would be added.
    if (i == start) break;
    if (!joined.empty()) joined.push_back(U' ');
    joined.append(chars, start, i - start);
  }
  // Cut by characters before encoding, so no UTF-8 sequence is split.
  if (joined.size() > max_chars) joined.resize(max_chars);
  return base::chars_to_text(joined);
}

std::string name_from_address(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  local = local.substr(0, local.find('+'));
  // Starting with one empty piece keeps back() valid. Doubled separators leave an empty piece,
  // which the length test below refuses.
  std::vector<std::u32string> pieces(1);
  for (const char32_t c : base::text_to_chars(local)) {
    if (c == U'.' || c == U'_' || c == U'-') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  // So "info@host" gives no name, while "sales.team@host" goes on as two pieces.
  if (pieces.size() < 2 || pieces.size() > 3) return {};
  for (const auto& piece : pieces) {
    if (piece.size() < 2 || !std::all_of(piece.begin(), piece.end(), base::is_alphabetic))
      return {};
  }
  std::u32string name;
  for (const auto& piece : pieces) {
    if (!name.empty()) name.push_back(U' ');
    name += base::upper_chars(piece.front());
    name += base::lower_chars(std::u32string_view(piece).substr(1));
  }
  return base::chars_to_text(name);
}

}  // namespace palvorin::account
