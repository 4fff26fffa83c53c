// What a meeting takes from the linked calendar: the cached event that runs
// at a given time. The account side keeps the cache filled; a meeting run
// that wants fresher events first asks it for a lookup (CalendarLookup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/core.hpp"
#include "records/event.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

// How early a meeting may start before its event (ms).
inline constexpr std::uint64_t kEarlyStart = 300000;

// The lookup of the account side as a meeting run calls it: refreshes the
// cached events when they are due, giving up after `timeout`; `now` is the
// time the events are looked up for (ms since 1970).
using CalendarLookup =
    std::function<service::Task<void>(std::chrono::milliseconds timeout, std::uint64_t now)>;

// The cached event for time `t`: among the events that start no later than
// five minutes after `t` and end after it, and that have a meeting link or
// the user among their attendees, one with a link before one without, then
// the one whose start lies nearest to `t`, then the earlier in the cache.
std::optional<core::CalendarEvent> event_at_time(core::Core& core, std::uint64_t t);

// That event as a recording keeps it: its title and every attendee's name and
// address.
std::optional<records::Event> meeting_event_record(core::Core& core, std::uint64_t t);

}  // namespace palvorin::meetings
