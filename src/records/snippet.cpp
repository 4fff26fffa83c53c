/*
 * Reads and writes snippets through the shared record codec, whether they come from text, a parsed
 * value or an open source.
 */
#include "records/snippet.hpp"

namespace palvorin::records {

// The match is exact, so "Cue" gives 2.
int snippet_field_index(std::string_view name) {
  if (name == "cue") return 0;
  if (name == "text") return 1;
  return 2;
}

// Unlike the readers below, the return type has no place for an error text.
Snippets parse_snippet(JsonSource& src) { return Codec<Snippets>::read(src); }

std::expected<Snippets, std::string> parse_snippets(std::string_view text) {
  return from_json_text<Snippets>(text);
}

std::expected<Snippets, std::string> parse_snippet_arg(const nlohmann::json& value) {
  return from_json_value<Snippets>(value);
}

std::expected<Snippets, std::string> snippet_from_value(nlohmann::json value) {
  return from_json_value<Snippets>(value);
}

void pretty_snippet(JsonWriter& w, const Snippet& s) { Codec<Snippet>::write(w, s); }

void json_field_snippets(JsonWriter& w, std::string_view key, const Snippets& list) {
  w.key(key);
  Codec<Snippets>::write(w, list);
}

}  // namespace palvorin::records
