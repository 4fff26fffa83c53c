/*
 * Writes single members of the state reply, key first, then record.
 */
#include "records/view_state.hpp"

namespace palvorin::records {

void json_field_swiss(JsonWriter& w) {
  w.key("swiss");
  // The defaults of SwissState are the values sent.
  Codec<SwissState>::write(w, SwissState{});
}

void json_field_review(JsonWriter& w, const Counts& counts) {
  w.key("review");
  Codec<Counts>::write(w, counts);
}

}  // namespace palvorin::records
