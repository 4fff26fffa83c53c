/*
 * Reads and writes a meeting's protocol, leaving both directions to the codec for the same record
 * type.
 */
#include "records/summary.hpp"

namespace palvorin::records {

std::expected<Summary, std::string> parse_summary_json(std::string_view body) {
  return from_json_text<Summary>(body);
}

Summary parse_summary(JsonSource& src) { return Codec<Summary>::read(src); }

void write_summary(JsonWriter& w, const Summary& s) { Codec<Summary>::write(w, s); }

}  // namespace palvorin::records
