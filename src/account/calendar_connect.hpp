// Linking a Google calendar to this computer by consent in the browser: the
// service names Google's consent page, the browser comes back with a grant,
// the service exchanges it for the account's address, a refresh token and a
// first access token. The link is stored, the cache primed with the token,
// the events looked up once, and the new state answered.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "account/browser_consent.hpp"
#include "account/calendar_lookup.hpp"
#include "core/core.hpp"
#include "records/views.hpp"
#include "service/api.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

inline constexpr std::string_view kCalendarStartPath = "/v1/calendar/google/start";
inline constexpr std::string_view kCalendarFinishPath = "/v1/calendar/google/finish";

// The flow: nothing is stored before the service has answered the grant with
// the link's three texts; a failure leaves the earlier link in place. `now`
// is the time of the command (ms since 1970).
service::Task<std::expected<records::CalendarState, std::string>> connect_calendar(
    const service::ApiClient& client, core::Core& core, std::uint64_t now, BrowserPorts ports,
    const CalendarSettings& settings);

}  // namespace palvorin::account
