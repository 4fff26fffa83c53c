/*
 * Binds the generic list codec to three record types, both over a source already being read and
 * over a whole text.
 */
#include "records/lists.hpp"

namespace palvorin::records {

// A bad element throws JsonFailure through these three to the caller; no partial list is returned.
std::vector<FeedEntry> parse_feed_entry(JsonSource& src) { return Codec<std::vector<FeedEntry>>::read(src); }
std::vector<Frame> parse_frame(JsonSource& src) { return Codec<std::vector<Frame>>::read(src); }
std::vector<Leftover> parse_leftover(JsonSource& src) { return Codec<std::vector<Leftover>>::read(src); }

// Here JsonFailure becomes the error text, and anything but white space after the closing bracket
// also fails.
std::expected<std::vector<FeedEntry>, std::string> parse_feed_entries(std::string_view text) {
  return from_json_text<std::vector<FeedEntry>>(text);
}
std::expected<std::vector<Frame>, std::string> parse_frames(std::string_view text) {
  return from_json_text<std::vector<Frame>>(text);
}
std::expected<std::vector<Leftover>, std::string> parse_leftovers(std::string_view text) {
  return from_json_text<std::vector<Leftover>>(text);
}

}  // namespace palvorin::records
