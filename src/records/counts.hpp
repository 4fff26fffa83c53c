// The dictation outcomes that the review prompt counts (review.json), sent to
// the main window unchanged as its member "review".
#pragma once

#include <cstdint>

#include "records/record.hpp"

namespace palvorin::records {

struct Counts {
  std::uint64_t firstOkAt = 0;
  std::uint32_t ok = 0;
  std::uint64_t lastErrorAt = 0;
  bool lastOk = false;
  bool operator==(const Counts&) const = default;
};

template <>
struct Record<Counts> {
  static constexpr std::string_view name = "Counts";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("firstOkAt", &Counts::firstOkAt),
      field("ok", &Counts::ok),
      field("lastErrorAt", &Counts::lastErrorAt),
      field("lastOk", &Counts::lastOk),
  };
};

}  // namespace palvorin::records
