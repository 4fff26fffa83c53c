// The context a dictation was spoken in: the kind of focused text field, the
// text marked there, whether a finished text was asked for, and the tone.
// Kept as the member "context" of a recording's meta.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace palvorin::records {

struct ContextFile {
  // One of the field kinds ("mail", "chat", "note", "prompt", "social",
  // "document", "other"); stored as given, mapped when sent.
  std::string field;
  std::optional<std::string> material;
  bool formulate = false;
  std::optional<std::string> tone;  // "casual" or "formal"
  bool operator==(const ContextFile&) const = default;
};

// The array form needs field and material; formulate and tone may be cut off.
template <>
struct Record<ContextFile> {
  static constexpr std::string_view name = "ContextFile";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("field", &ContextFile::field),
      field("material", &ContextFile::material),
      field("formulate", &ContextFile::formulate).with_default(),
      field("tone", &ContextFile::tone).with_default().omitted(Omit::WhenNone),
  };
};

// Reads the value of a meta.json "context" member: an object, an array or
// null (no context).
std::optional<ContextFile> parse_context_file(JsonSource& src);

// The context as the service takes it: an unknown field becomes "other", a
// tone other than "casual" or "formal" is dropped.
ContextFile request_context(const ContextFile& stored);

// The compact service form of a stored context: "field" always, "material"
// when present, "formulate" only when true, "tone" only when it is one of the
// two known tones. Never a null, never a false.
std::string context_service_json(const ContextFile& stored);

}  // namespace palvorin::records
