// One delivered dictation in history.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct Entry {
  std::uint64_t at = 0;  // milliseconds since 1970
  std::string text;      // the text as it was delivered
  // The literal transcript kept beside a rewritten text; left out when none.
  std::optional<std::string> original;
  bool operator==(const Entry&) const = default;
};

template <>
struct Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("at", &Entry::at),
      field("text", &Entry::text),
      field("original", &Entry::original).omitted(Omit::WhenNone),
  };
};

using History = std::vector<Entry>;

}  // namespace palvorin::records
