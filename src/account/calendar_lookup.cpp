/*
 * Fetches the linked calendar's events from Google and keeps them, with the access token, in
 * core.calendar. calendar_events is the entry with a time limit: it does nothing while the events
 * are fresh or the last try is recent, and otherwise races refresh_calendar_events against a
 * timer. The refresh reads the stored link, obtains an access token from the service if the cached
 * one will not do, and asks Google with it. Its writes pass through CacheWrites, which refuses
 * them once the link's generation has moved on. Results are left in the cache, not returned.
 */
#include "account/calendar_lookup.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "service/token.hpp"
#include "store/install.hpp"

namespace palvorin::account {

using core::CalendarCache;
using nlohmann::json;

namespace {

// Writes to the cache for one refresh, only while the link it began with is
// still the stored one.
class CacheWrites {
 public:
  // The generation is noted here once, so the object must be made before the link is read. In the
  // other order an old link could be paired with a newer generation, and its writes would pass.
  explicit CacheWrites(core::Core& core)
      : core_(core),
        generation_(core.calendar.with([](CalendarCache& c) { return c.generation; })) {}

  // Runs `f` on the cache under its lock; false, without running it, once
  // the generation has moved on.
  template <class F>
  bool write(F&& f) {
    // The comparison and the write share one hold of the cache, so the link's generation cannot
    // move on between them.
    return core_.calendar.with([&](CalendarCache& cache) {
      if (cache.generation != generation_) return false;
      f(cache);
      return true;
    });
  }

  // The time stamps and the generation stay as they are.
  void drop_events_and_token() {
    (void)write([](CalendarCache& c) {
      c.events.clear();
      c.access_token.reset();
    });
  }

 private:
  core::Core& core_;
  std::uint64_t generation_;
};

// The refresh token was refused: the link it belongs to shows as broken.
// A link removed or replaced meanwhile is left as it is.
void mark_link_broken(const store::SecretEntry& entry, const std::string& refused) {
  // The entry is read again under the lock, and the lock is held until the save, so a link stored
  // meanwhile is not overwritten with the refused one.
  std::lock_guard lock(entry.lock());
  auto link = store::calendar_link_or_none(entry);
  if (!link || link->refreshToken != refused) return;
  link->broken = true;
  (void)store::save_calendar_link(entry, *link);
}

bool usable(const records::CalendarLink& link) {
  return link.provider == "google" && !link.broken;
}

}  // namespace

// In seconds. A missing, negative or fractional expiresIn, or a reply that is no object, gives the
// default. Clamping bounds the service's number before the callers multiply it by 1000.
std::uint64_t token_lifetime(const json& reply) {
  const auto it = reply.find("expiresIn");
  if (it == reply.end() || !it->is_number_unsigned()) return kDefaultTokenLifetime;
  return std::clamp(it->get<std::uint64_t>(), kShortestTokenLifetime, kLongestTokenLifetime);
}

store::SecretEntry calendar_entry(const core::Core& core) {
  return store::SecretEntry(core.install_entry.data_folder(), core.install_entry.provider(),
                            std::string(store::kCalendarEntry));
}

void forget_calendar_events(core::Core& core) {
  // Moving the generation on, say from 4 to 5, makes a refresh that began at 4 lose its remaining
  // writes, so it cannot bring the forgotten events back.
  core.calendar.with([](CalendarCache& c) {
    CalendarCache empty;
    empty.generation = c.generation + 1;
    c = std::move(empty);
  });
}

std::string calendar_events_url(std::string_view api_base, std::uint64_t now) {
  // from and to need names of their own, because the query below holds mere views of them. orderBy
  // startTime is accepted by Google just together with singleEvents true.
  const std::string from = format_utc_time(now);
  const std::string to = format_utc_time(now + kCalendarWindow);
  const std::pair<std::string_view, std::string_view> query[] = {
      {"timeMin", from},        {"timeMax", to},
      {"singleEvents", "true"}, {"orderBy", "startTime"},
      {"maxResults", "50"},     {"maxAttendees", "100"},
      {"timeZone", "UTC"},      {"fields", kCalendarEventFields},
  };
  return std::string(api_base) + std::string(kCalendarEventsPath) + "?" +
         service::form_urlencode(query);
}

service::Task<void> refresh_calendar_events(const service::ApiClient& client, core::Core& core,
                                            std::uint64_t now, const CalendarSettings& settings) {
  CacheWrites cache(core);
  const store::SecretEntry entry = calendar_entry(core);
  auto reading = service::run_blocking(client.blocking(), [&entry](service::CancelFlag&) {
    return store::calendar_link_or_none(entry);
  });
  const std::optional<records::CalendarLink> link = co_await std::move(reading);
  // Returning before the stamp below leaves tried_at alone, so a link made usable later does not
  // have to wait for a try that asked nobody.
  if (!link || !usable(*link)) {
    cache.drop_events_and_token();
    co_return;
  }
  // Stamped before the first request, so that a try that fails or is cut off also counts for the
  // retry pause.
  if (!cache.write([now](CalendarCache& c) { c.tried_at = now; })) co_return;

  // The second round is reached just after a 401 in the first.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A token that expires in exactly kTokenMargin, or sooner, counts as expired, so that it does
    // not run out on the way to Google.
    std::optional<std::string> token = core.calendar.with([now](CalendarCache& c) {
      return c.access_token && now + kTokenMargin < c.token_expires_at ? c.access_token
                                                                       : std::nullopt;
    });
    if (!token) {
      // The cached token stays in place until a new one replaces it.
      auto asking =
          service::api_request(client, core.install_entry, "POST", std::string(kCalendarTokenPath),
                               json{{"refreshToken", link->refreshToken}});
      service::ApiResult<json> reply = co_await std::move(asking);
      if (!reply) {
        // Just a rejection says something about the refresh token. Other failures, such as an
        // unreachable service, keep the link, the events and the cached token for a later try.
        if (reply.error().kind != service::ApiErrorKind::Rejected) co_return;
        auto marking =
            service::run_blocking(client.blocking(), [&entry, &link](service::CancelFlag&) {
              mark_link_broken(entry, link->refreshToken);
              return true;
            });
        co_await std::move(marking);
        cache.drop_events_and_token();
        co_return;
      }
      const auto access = reply->find("accessToken");  // end() for a reply that is no object
      if (access == reply->end() || !access->is_string() ||
          access->get_ref<const std::string&>().empty())
        co_return;
      token = access->get<std::string>();
      const std::uint64_t expires_at = now + token_lifetime(*reply) * 1000;
      // Stored at once, so that the token serves later refreshes even if the event request fails.
      // For a lifetime of 3600 s the expiry lies 3,600,000 ms after now. If the write is refused,
      // the link has changed and the token is not used.
      if (!cache.write([&](CalendarCache& c) {
            c.access_token = token;
            c.token_expires_at = expires_at;
          }))
        co_return;
    }

    service::HttpRequest request{.method = "GET",
                                 .url = calendar_events_url(settings.api_base, now),
                                 .headers = {{"Authorization", "Bearer " + *token}}};
    auto sending = settings.google_client.send(std::move(request), client.blocking());
    service::HttpResult sent = co_await std::move(sending);
    if (!sent) co_return;
    if (!service::is_success(sent->status)) {
      // A 401 can mean that the access token ended before its noted time. The first one clears it,
      // so that the next round must obtain another; a second one ends the refresh, which prevents
      // an endless exchange.
      if (sent->status != 401 || attempt != 1) co_return;
      if (!cache.write([](CalendarCache& c) { c.access_token.reset(); })) co_return;
      continue;
    }
    const std::optional<json> body = service::read_json_reply(*sent);
    // An unreadable body leaves the earlier events and their fetched_at in place.
    if (!body) co_return;
    // Parsed before the write, so that the cache is held just for the move.
    auto events = parse_calendar_events(*body, settings.meeting_hosts);
    (void)cache.write([&](CalendarCache& c) {
      c.events = std::move(events);
      // Set on success alone, while tried_at is set for any try with a usable link. Both carry the
      // time the refresh was given, not the time the reply came.
      c.fetched_at = now;
    });
    co_return;
  }
}

service::Task<void> calendar_events(std::chrono::milliseconds timeout,
                                    const service::ApiClient& client, core::Core& core,
                                    std::uint64_t now, const CalendarSettings& settings) {
  // Either reason is enough: events fetched recently need no refresh, and a recent try, even a
  // failed one, is not repeated yet.
  const bool wait = core.calendar.with([now](CalendarCache& c) {
    return core::stamp_age(now, c.fetched_at) < kEventsFreshFor ||
           core::stamp_age(now, c.tried_at) < kRetryAfter;
  });
  if (wait) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto refreshing = refresh_calendar_events(client, core, now, settings);
  // Whichever finishes first has the other cancelled. The caller then uses what the cache holds,
  // which after a time-out may be the earlier events.
  auto timing_out = timer.async_wait(asio::use_awaitable);
  (void)co_await (std::move(refreshing) || std::move(timing_out));
}

}  // namespace palvorin::account
