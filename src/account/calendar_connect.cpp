/*
 * Links a Google calendar: browser_consent yields a grant, the finish request trades it for the
 * address and the tokens, and the link goes into the protected store. The cache is replaced after
 * that, so its new generation stands for a link that is already stored. refresh_calendar_events
 * then looks up the first events, and the state is read back from the store. Failures up to the
 * storing are answered as text; a failed event lookup still leaves the calendar linked.
 */
#include "account/calendar_connect.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/calendar_link.hpp"
#include "account/sign_in.hpp"
#include "base/text.hpp"
#include "service/token.hpp"
#include "store/install.hpp"

namespace palvorin::account {

namespace {

constexpr std::string_view kNotSetUpText = "Kalender verbinden ist noch nicht eingerichtet.";
constexpr std::string_view kGoogleUnreachableText = "Google ist gerade nicht erreichbar.";
constexpr std::string_view kUnfinishedText =
    "Verbinden ließ sich nicht abschließen. Bitte nochmal.";
// Answered when the service accepted the grant but one of the link's three texts is absent or no
// string.
constexpr std::string_view kNoLinkText = "Verbinden hat nicht geklappt. Bitte nochmal.";
constexpr std::string_view kNotStoredText = "Konnte die Verbindung nicht speichern.";

}  // namespace

service::Task<std::expected<records::CalendarState, std::string>> connect_calendar(
    const service::ApiClient& client, core::Core& core, std::uint64_t now, BrowserPorts ports,
    const CalendarSettings& settings) {
  auto consenting =
      browser_consent(client, core.install_entry, ports,
                      ConsentFlow{SignInProvider::Google, std::string(kCalendarStartPath),
                                  std::string(kNotSetUpText), std::string(kGoogleUnreachableText),
                                  base::swiss_spelling(kUnfinishedText)});
  const std::expected<std::string, std::string> grant = co_await std::move(consenting);
  if (!grant) co_return std::unexpected(grant.error());

  auto finishing =
      service::api_request(client, core.install_entry, "POST", std::string(kCalendarFinishPath),
                           nlohmann::json{{"grant", *grant}});
  const service::ApiResult<nlohmann::json> finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(finished.error().text());
  const nlohmann::json email = member_or_null(*finished, "email");
  const nlohmann::json refresh_token = member_or_null(*finished, "refreshToken");
  const nlohmann::json access_token = member_or_null(*finished, "accessToken");
  if (!email.is_string() || !refresh_token.is_string() || !access_token.is_string())
    co_return std::unexpected(std::string(kNoLinkText));

  // The provider must be "google" and the last field, broken, false; refresh_calendar_events
  // passes over any other link.
  const records::CalendarLink link{"google", email.get<std::string>(),
                                   refresh_token.get<std::string>(), false};
  const store::SecretEntry entry = calendar_entry(core);
  // entry and link can be captured by reference because they live in this coroutine's frame, which
  // waits for the job. The lock is taken and released inside the job, so it is not held across a
  // co_await.
  auto storing = service::run_blocking(client.blocking(), [&entry, &link](service::CancelFlag&) {
    std::lock_guard lock(entry.lock());
    return store::save_calendar_link(entry, link).has_value();
  });
  if (!co_await std::move(storing)) co_return std::unexpected(std::string(kNotStoredText));

  // A new link: what the cache held belongs to the old one, and a refresh
  // begun under the old one must not write.
  const std::uint64_t expires_at = now + token_lifetime(*finished) * 1000;
  // A cache at generation 4 becomes one at 5 that holds the new token and otherwise its defaults,
  // so the old events and time stamps go too. The whole swap happens within one call of with.
  core.calendar.with([&](core::CalendarCache& c) {
    core::CalendarCache primed;
    primed.generation = c.generation + 1;
    primed.access_token = access_token.get<std::string>();
    primed.token_expires_at = expires_at;
    c = std::move(primed);
  });

  // Called directly and not through calendar_events, so neither the pause between tries nor a time
  // limit applies.
  auto refreshing = refresh_calendar_events(client, core, now, settings);
  co_await std::move(refreshing);
  // Read again and not built from link, since the refresh may just have marked the link as broken.
  auto reading = read_link_view(core);
  co_return co_await std::move(reading);
}

}  // namespace palvorin::account
