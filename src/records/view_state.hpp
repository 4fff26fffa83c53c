// The main window's state members that are records of their own: how Swiss
// processing is presented, and the review counts behind the rating prompt.
#pragma once

#include <string_view>

#include "records/counts.hpp"
#include "records/record.hpp"

namespace palvorin::records {

// Fixed values: every state reply carries exactly these, whatever the
// installation's Swiss flags or the settings say.
struct SwissState {
  bool region = true;
  bool offered = true;
  bool available = true;
  bool shown = false;
  bool only = true;
};

template <>
struct Record<SwissState> {
  static constexpr std::string_view name = "SwissState";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("region", &SwissState::region),   field("offered", &SwissState::offered),
      field("available", &SwissState::available), field("shown", &SwissState::shown),
      field("only", &SwissState::only),
  };
};

// Writes the member "swiss" with the fixed Swiss state.
void json_field_swiss(JsonWriter& w);
// Writes the member "review" with counts the caller has just read from
// review.json; nothing is cached here, so each reply shows the file as it is.
void json_field_review(JsonWriter& w, const Counts& counts);

}  // namespace palvorin::records
