// The lowered output volume kept in volume.json while a dictation ducks the
// computer's sound, so that the next start can put it back.
#pragma once

#include <string>

#include "records/record.hpp"

namespace palvorin::records {

struct Ducked {
  std::string device;   // the output device that was lowered
  float original = 0;   // its level before lowering, 0 to 1
  float set = 0;        // the level the program believes it set
};

template <>
struct Record<Ducked> {
  static constexpr std::string_view name = "Ducked";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("device", &Ducked::device),
      field("original", &Ducked::original),
      field("set", &Ducked::set),
  };
};

}  // namespace palvorin::records
