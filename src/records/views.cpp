/*
 * Binds the generic JSON record reader and writer to the account and calendar types, so that
 * callers need only these plain functions.
 */
#include "records/views.hpp"

namespace palvorin::records {

std::expected<AccountView, std::string> account_view_from_value(nlohmann::json value) {
  return from_json_value<AccountView>(value);
}

std::expected<AccountView, std::string> account_view_from_text(std::string_view text) {
  return from_json_text<AccountView>(text);
}

std::size_t account_view_field_index(std::string_view name) {
  std::size_t found = std::tuple_size_v<decltype(Record<AccountView>::fields)>;
  std::size_t i = 0;
  // The index is taken only while `found` is above it, so the first match stands: "email" turns 6
  // into 1, and later indexes are larger.
  std::apply([&](const auto&... f) { ((f.key == name && found > i ? found = i : 0, ++i), ...); },
             Record<AccountView>::fields);
  return found;
}

std::string account_view_json(const AccountView& view) { return to_json(view); }

std::string calendar_state_json(const CalendarState& state) { return to_json(state); }

}  // namespace palvorin::records
