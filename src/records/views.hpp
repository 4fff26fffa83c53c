// What the main window's account and calendar commands answer: the account as
// the service reports it, and whether a calendar link is stored.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/record.hpp"

namespace palvorin::records {

struct AccountView {
  bool available = false;               // the service offers accounts
  std::optional<std::string> email;     // the signed-in account
  std::optional<std::string> relogin;   // a lost sign-in to renew
  bool google = false;
  bool microsoft = false;
  // The team as the service describes it, as it arrived; none: null.
  std::optional<RawJson> team;
  bool operator==(const AccountView&) const = default;
};

struct CalendarState {
  bool connected = false;
  std::string email;  // empty when no link is stored, never null
  bool broken = false;
};

template <>
struct Record<AccountView> {
  static constexpr std::string_view name = "AccountView";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("available", &AccountView::available),
      field("email", &AccountView::email),
      field("relogin", &AccountView::relogin),
      field("google", &AccountView::google),
      field("microsoft", &AccountView::microsoft),
      field("team", &AccountView::team),
  };
};

// Only written, never read.
template <>
struct Record<CalendarState> {
  static constexpr std::string_view name = "CalendarState";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("connected", &CalendarState::connected),
      field("email", &CalendarState::email),
      field("broken", &CalendarState::broken),
  };
};

// Reads the parsed reply of the account lookup; one bad member fails the view.
std::expected<AccountView, std::string> account_view_from_value(nlohmann::json value);
// Reads the account lookup's reply from its text, where a member given twice
// is still seen (a parsed value keeps only the last).
std::expected<AccountView, std::string> account_view_from_text(std::string_view text);

// The member's index in declaration order (0 to 5), or 6 for a member the view
// ignores.
std::size_t account_view_field_index(std::string_view name);

std::string account_view_json(const AccountView& view);
std::string calendar_state_json(const CalendarState& state);

}  // namespace palvorin::records
