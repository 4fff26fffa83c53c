// A spoken cue and the text it stands for. The user's own list lives in the
// settings, the team's list in team-snippets.json; both use this record.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct Snippet {
  std::string cue;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

template <>
struct Record<Snippet> {
  static constexpr std::string_view name = "Snippet";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("cue", &Snippet::cue), field("text", &Snippet::text)};
};

using Snippets = std::vector<Snippet>;

// 0 for "cue", 1 for "text", 2 for any other member name.
int snippet_field_index(std::string_view name);

// Reads a list of snippets from text, leaving the source after the list.
Snippets parse_snippet(JsonSource& src);
std::expected<Snippets, std::string> parse_snippets(std::string_view text);
// Reads a list of snippets from a parsed value (a command argument).
std::expected<Snippets, std::string> parse_snippet_arg(const nlohmann::json& value);
// Reads a list of snippets from a parsed value that the caller gives up.
std::expected<Snippets, std::string> snippet_from_value(nlohmann::json value);

// Appends one snippet object in the indented form at the writer's position.
void pretty_snippet(JsonWriter& w, const Snippet& s);
// Writes the member `key` holding the list in the writer's form.
void json_field_snippets(JsonWriter& w, std::string_view key, const Snippets& list);

}  // namespace palvorin::records
