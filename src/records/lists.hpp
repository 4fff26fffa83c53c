// Small records that arrive as lists inside larger files: news feed entries,
// stack frames of crash and hang reports, and what stayed behind when the
// data folder was moved.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct FeedEntry {
  std::string title;
  // Platform word ("windows", "alle") to text.
  std::map<std::string, std::string> platforms;
  std::optional<std::string> status;
};

struct Frame {
  std::optional<std::string> module;
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

struct Leftover {
  std::string path;
  std::uint64_t len = 0;
  std::uint64_t modified = 0;
};

template <>
struct Record<FeedEntry> {
  static constexpr std::string_view name = "FeedEntry";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("title", &FeedEntry::title),
      field("platforms", &FeedEntry::platforms).with_default(),
      field("status", &FeedEntry::status).with_default(),
  };
};

template <>
struct Record<Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("module", &Frame::module),
      field("function", &Frame::function),
      field("file", &Frame::file),
      field("line", &Frame::line),
  };
};

template <>
struct Record<Leftover> {
  static constexpr std::string_view name = "Leftover";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("path", &Leftover::path),
      field("len", &Leftover::len),
      field("modified", &Leftover::modified),
  };
};

// List readers for the enclosing records' readers: each reads one array from
// the source and leaves it positioned after the list.
std::vector<FeedEntry> parse_feed_entry(JsonSource& src);
std::vector<Frame> parse_frame(JsonSource& src);
std::vector<Leftover> parse_leftover(JsonSource& src);

// The same lists read from a whole text.
std::expected<std::vector<FeedEntry>, std::string> parse_feed_entries(std::string_view text);
std::expected<std::vector<Frame>, std::string> parse_frames(std::string_view text);
std::expected<std::vector<Leftover>, std::string> parse_leftovers(std::string_view text);

}  // namespace palvorin::records
