// The event lookup of the linked calendar: the stored link's refresh token is
// exchanged for a short-lived access token at the maker's service, the
// provider is asked for the events of the next three hours, and the parsed
// events replace those in Core's calendar cache. Nothing here talks to the
// user; a failed lookup leaves fewer or older events.
//
// The cache's lock is taken for single reads and writes only, never across a
// request or a file access. Two refreshes may run at once; the last writer
// of a member wins. A refresh that began before the link was removed or
// replaced writes nothing (the cache's generation).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/calendar_parse.hpp"
#include "core/core.hpp"
#include "service/api.hpp"
#include "service/http.hpp"
#include "service/runtime.hpp"
#include "store/secret_store.hpp"

namespace palvorin::account {

// The calendar provider's API host and its token revocation endpoint.
inline constexpr std::string_view kCalendarApiBase = "https://www.googleapis.com";
inline constexpr std::string_view kTokenRevocationUrl = "https://oauth2.googleapis.com/revoke";

inline constexpr std::string_view kCalendarTokenPath = "/v1/calendar/google/token";
inline constexpr std::string_view kCalendarEventsPath = "/calendar/v3/calendars/primary/events";
// The members of an event that the parsing reads, and the entry points' "uri".
inline constexpr std::string_view kCalendarEventFields =
    "items(summary,status,eventType,start,end,hangoutLink,location,description,"
    "conferenceData/entryPoints(entryPointType,uri),"
    "attendees(email,displayName,self,resource,responseStatus))";

// How far ahead events are asked for (ms).
inline constexpr std::uint64_t kCalendarWindow = 10800000;
// After a successful refresh, lookups reuse the events this long (ms); after
// any refresh began, no lookup starts another for this long.
inline constexpr std::uint64_t kEventsFreshFor = 300000;
inline constexpr std::uint64_t kRetryAfter = 30000;
// A cached access token is taken only while it has longer than this to live.
inline constexpr std::uint64_t kTokenMargin = 60000;
// A token's lifetime when the service names none that can be used (s), and
// the range a named one is held to.
inline constexpr std::uint64_t kDefaultTokenLifetime = 3600;
inline constexpr std::uint64_t kShortestTokenLifetime = 60;
inline constexpr std::uint64_t kLongestTokenLifetime = 86400;

// Where the calendar calls go and how an event counts as a video call. The
// program uses the defaults; tests put loopback peers in their place.
struct CalendarSettings {
  // The one client for the calendar provider: no credentials of the
  // service, no brand header, a 15-second time-out.
  service::HttpClient google_client = service::plain_client();
  std::string api_base = std::string(kCalendarApiBase);
  std::string revocation_url = std::string(kTokenRevocationUrl);
  std::vector<std::string> meeting_hosts = default_meeting_hosts();
};

// The lifetime in seconds of a new access token from the service's reply
// (an object): "expiresIn" when it is a whole number of zero or more, held to
// 60..86400; else one hour.
std::uint64_t token_lifetime(const nlohmann::json& reply);

// The protected entry "calendar" beside Core's installation entry; its lock
// serialises every change of the stored link.
store::SecretEntry calendar_entry(const core::Core& core);

// Empties the cache, its stamps and token included, and advances its
// generation: for a link that was removed or newly stored, so that no
// refresh begun before writes anything and the next lookup runs at once.
void forget_calendar_events(core::Core& core);

// The events request's address for `now`: the path and its parameters,
// form-encoded, always in the same order.
std::string calendar_events_url(std::string_view api_base, std::uint64_t now);

// The event refresh: reads the stored link, takes the cached access token or
// asks the service for a new one, asks the provider for the events and
// stores them with `fetched_at` = now. Without a usable link (none, another
// provider, broken) the events and the token are dropped; a refresh token
// the service refuses marks the link broken.
service::Task<void> refresh_calendar_events(const service::ApiClient& client, core::Core& core,
                                            std::uint64_t now, const CalendarSettings& settings);

// The event lookup of the meeting runs: nothing when the events are younger
// than five minutes or a refresh began less than 30 s ago; otherwise the
// refresh, abandoned where it stands when `timeout` passes first.
service::Task<void> calendar_events(std::chrono::milliseconds timeout,
                                    const service::ApiClient& client, core::Core& core,
                                    std::uint64_t now, const CalendarSettings& settings);

}  // namespace palvorin::account
