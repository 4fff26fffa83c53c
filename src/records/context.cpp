/*
 * Reads a stored context through the record codec and turns it into the service's JSON, passing it
 * through a filter first so that the writer only meets known field kinds and tones.
 */
#include "records/context.hpp"

#include <array>

namespace palvorin::records {

std::optional<ContextFile> parse_context_file(JsonSource& src) {
  return Codec<std::optional<ContextFile>>::read(src);
}

ContextFile request_context(const ContextFile& stored) {
  static constexpr std::array<std::string_view, 6> kFields = {"mail",   "chat",   "note",
                                                              "prompt", "social", "document"};
  ContextFile out;
  out.field = "other";
  for (auto f : kFields) {
    // The match is exact and case-sensitive: "mail" is kept, while "Mail" or an empty field stays
    // "other".
    if (stored.field == f) out.field = stored.field;
  }
  out.material = stored.material;
  out.formulate = stored.formulate;
  if (stored.tone == "casual" || stored.tone == "formal") out.tone = stored.tone;
  return out;
}

std::string context_service_json(const ContextFile& stored) {
  // `stored` itself stays unchanged; only the filtered copy is written.
  const ContextFile c = request_context(stored);
  JsonWriter w(Form::Compact);
  w.begin_object();
  w.field_str("field", c.field);
  if (c.material) w.field_str("material", *c.material);
  if (c.formulate) w.field_bool("formulate", true);
  if (c.tone) w.field_str("tone", *c.tone);
  w.end_object();
  return w.take();
}

}  // namespace palvorin::records
