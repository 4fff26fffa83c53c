/*
 * Shows the calendar link, removes it and keeps its events fresh in the background. The protected
 * store is read and changed in jobs on the blocking pool, while the coroutines wait for them.
 * calendar_disconnect works in a fixed order: read the token, revoke it, delete the entry, empty
 * the cache. calendar_refresh_task shares the cache's tried_at stamp with the other callers of
 * refresh_calendar_events, so a refresh started elsewhere postpones its own.
 */
#include "account/calendar_link.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "store/install.hpp"

namespace palvorin::account {

namespace {

bool same_state(const records::CalendarState& a, const records::CalendarState& b) {
  return a.connected == b.connected && a.email == b.email && a.broken == b.broken;
}

}  // namespace

service::Task<records::CalendarState> read_link_view(core::Core& core) {
  auto reading = service::run_blocking(
      core.api.blocking(), [&core](service::CancelFlag&) { return calendar_link_view(core); });
  co_return co_await std::move(reading);
}

records::CalendarState calendar_link_view(const core::Core& core) {
  const auto link = store::load_calendar_link(calendar_entry(core));
  // A link that cannot be loaded shows like no link at all: not connected, and not broken.
  if (!link) return {};
  return {true, link->email, link->broken};
}

service::Task<records::CalendarState> calendar_disconnect(core::Core& core,
                                                          const CalendarSettings& settings) {
  const service::ApiClient& client = core.api;
  const store::SecretEntry entry = calendar_entry(core);
  // The token is needed for the revocation, so the link is read before the entry is deleted.
  // Without a link the request is left out, but the deletion and the emptying still run.
  auto reading = service::run_blocking(client.blocking(), [&entry](service::CancelFlag&) {
    return store::calendar_link_or_none(entry);
  });
  const std::optional<records::CalendarLink> link = co_await std::move(reading);
  if (link) {
    const std::pair<std::string_view, std::string_view> form[] = {{"token", link->refreshToken}};
    service::HttpRequest request{.method = "POST",
                                 .url = settings.revocation_url,
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 .body = service::form_urlencode(form)};
    auto revoking = settings.google_client.send(std::move(request), client.blocking());
    (void)co_await std::move(revoking);
  }
  auto removing = service::run_blocking(client.blocking(), [&entry, &core](service::CancelFlag&) {
    {
      // The lock covers just the deletion; the inner block releases it before the cache is emptied
      // and the entry is read again.
      std::lock_guard lock(entry.lock());
      store::delete_secret_entry(entry.provider(), store::kCalendarEntry);
    }
    // Must follow the deletion. If the generation moved on first, a refresh starting in between
    // could read the old link under the new generation and fill the cache again.
    forget_calendar_events(core);
    return calendar_link_view(core);
  });
  co_return co_await std::move(removing);
}

service::Task<void> wait_on_timer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// settings and hooks are taken by value, because the task goes on long after its caller has
// returned.
service::Task<void> calendar_refresh_task(core::Core& core, CalendarSettings settings,
                                          RefreshTaskHooks hooks) {
  // Each awaited task is named first: g++ 12 mishandles temporaries inside a
  // co_await expression.
  auto first_wait = hooks.wait(kFirstRefreshDelay);
  co_await std::move(first_wait);
  for (;;) {
    auto reading_before = read_link_view(core);
    const records::CalendarState before = co_await std::move(reading_before);
    const std::uint64_t now = core.clock.now_millis();
    // A refresh begun at 1,000,000 makes a pass at 1,240,000 skip and one at 1,300,000 run. An
    // unusable link gets no new stamp, so once due it stays due, and such a pass ends after
    // reading the store.
    const bool due = core.calendar.with([now](core::CalendarCache& c) {
      return core::stamp_age(now, c.tried_at) >= kBackgroundRefreshEvery;
    });
    if (due) {
      auto refreshing = refresh_calendar_events(core.api, core, now, settings);
      co_await std::move(refreshing);
    }
    auto reading_after = read_link_view(core);
    const records::CalendarState after = co_await std::move(reading_after);
    // Both states come from the same pass, so a link made or removed between two passes is not
    // reported here.
    if (!same_state(before, after)) hooks.changed();
    auto next_wait = hooks.wait(kRefreshPassInterval);
    co_await std::move(next_wait);
  }
}

}  // namespace palvorin::account
