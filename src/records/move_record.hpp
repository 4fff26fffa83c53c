// The record of a finished move of the data folder out of the roaming folder
// (moved-from-roaming.json): the files that had to be copied and whose
// originals still wait in the roaming folder for deletion.
#pragma once

#include <vector>

#include "records/lists.hpp"
#include "records/record.hpp"

namespace palvorin::records {

struct Done {
  std::vector<Leftover> leftovers;
};

template <>
struct Record<Done> {
  static constexpr std::string_view name = "Done";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("leftovers", &Done::leftovers)};
};

}  // namespace palvorin::records
