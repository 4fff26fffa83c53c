// The calendar link as the user sees and manages it: its state for the main
// window's calendar card, the background refresh that keeps the cached events
// fresh and tells the main window when the link broke, and the removal of the
// link (revoked at the provider, deleted from the protected store, the cache
// emptied).
#pragma once

#include <chrono>
#include <functional>

#include "account/calendar_lookup.hpp"
#include "core/core.hpp"
#include "records/views.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

inline constexpr std::chrono::milliseconds kFirstRefreshDelay{5000};
inline constexpr std::chrono::milliseconds kRefreshPassInterval{60000};
// The background refresh runs when the last refresh, whoever started it,
// began at least this long ago (ms).
inline constexpr std::uint64_t kBackgroundRefreshEvery = 300000;

// The stored link as shown: connected, its account's address and whether its
// refresh token was refused; the empty state without a readable link. Reads
// the protected store (blocks).
records::CalendarState calendar_link_view(const core::Core& core);
// The same on the pool for blocking work.
service::Task<records::CalendarState> read_link_view(core::Core& core);

// Revokes the stored refresh token at the provider (any outcome, a time-out
// included, is dropped), deletes the protected entry and empties the cache,
// so that a new link is looked up at once. Answers the state afterwards:
// the empty state unless the entry could not be deleted.
service::Task<records::CalendarState> calendar_disconnect(core::Core& core,
                                                          const CalendarSettings& settings);

// What the refresh task needs of the program: a wait, and the event
// "changed" to the main window.
struct RefreshTaskHooks {
  std::function<service::Task<void>(std::chrono::milliseconds)> wait;
  std::function<void()> changed;
};

// A wait on the runtime's timer.
service::Task<void> wait_on_timer(std::chrono::milliseconds duration);

// Runs for the life of the program: 5 s after the start and then once a
// minute, refreshes the events when the last refresh began five minutes ago
// or more, and says "changed" when the link's state changed in that pass.
service::Task<void> calendar_refresh_task(core::Core& core, CalendarSettings settings,
                                          RefreshTaskHooks hooks);

}  // namespace palvorin::account
