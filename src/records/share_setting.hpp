// The user's team's rule for sending protocols, as the account reply's team
// object carries it in its member "protocol".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace palvorin::records {

struct Setting {
  std::string to;                     // "company": the team's domain only; "all": anyone
  std::optional<std::string> domain;  // compared with the part after an address's last "@"
  bool operator==(const Setting&) const = default;
};

template <>
struct Record<Setting> {
  static constexpr std::string_view name = "Setting";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("to", &Setting::to),
      field("domain", &Setting::domain),
  };
};

// The rule of a team object, read from its JSON text: none unless the text is
// an object, its member "invited" is not true, its member "protocol" is given
// once and reads as a Setting (a member of the rule given twice makes it
// unreadable) and that rule's `to` is exactly "company" or "all".
std::optional<Setting> parse_share_setting(std::string_view team);

}  // namespace palvorin::records
