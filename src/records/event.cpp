/*
 * Wraps the generic record codec for Event; pretty_field_event() takes its layout from the writer
 * it is given, so `w` must be an indented one.
 */
#include "records/event.hpp"

namespace palvorin::records {

Event parse_event(JsonSource& src) { return Codec<Event>::read(src); }

std::expected<Event, std::string> parse_event_json(std::string_view text) {
  return from_json_text<Event>(text);
}

std::string event_json(const Event& e) { return to_json(e); }

void pretty_field_event(JsonWriter& w, std::string_view key, const Event& e) {
  w.key(key);
  Codec<Event>::write(w, e);
}

}  // namespace palvorin::records
