/*
 * Takes a browser consent from the first request to the grant. browser_consent binds the local
 * listener before anything else, because the start request must carry its port. It then has the
 * service name a page, opens that page through open_provider_page and waits on the blocking pool
 * for the browser to return. The same state string goes to the service and to the listener. A step
 * that fails ends the flow with a text, so the later steps can rely on the earlier ones.
 */
#include "account/browser_consent.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/sign_in.hpp"
#include "base/text.hpp"
#include "service/token.hpp"

namespace palvorin::account {

std::expected<void, std::string> open_provider_page(platform::Opener& opener,
                                                    SignInProvider provider,
                                                    std::string_view address) {
  const auto failed = [] { return std::unexpected(base::swiss_spelling(platform::kBrowserFailedText)); };
  if (!address.starts_with(sign_in_origin(provider))) return failed();
  if (!opener.open_uri(address)) return failed();
  return {};
}

service::Task<std::expected<std::string, std::string>> browser_consent(
    const service::ApiClient& client, const store::SecretEntry& install, BrowserPorts ports,
    ConsentFlow flow) {
  auto listener = bind_loopback_listener();
  if (!listener) co_return std::unexpected(listener.error());
  std::string state = new_sign_in_state();

  auto starting =
      service::api_request(client, install, "POST", flow.start_path,
                           nlohmann::json{{"port", listener->port()}, {"state", state}});
  const service::ApiResult<nlohmann::json> started = co_await std::move(starting);
  if (!started) {
    if (started.error().kind == service::ApiErrorKind::Unsupported)
      co_return std::unexpected(flow.not_set_up_text);
    co_return std::unexpected(started.error().text());
  }
  const nlohmann::json page = member_or_null(*started, "url");
  // The string test must stand first, since get_ref throws on another type. open_provider_page
  // tests the origin again; testing it here lets the flow answer its own unreachable_text.
  if (!page.is_string() ||
      !page.get_ref<const std::string&>().starts_with(sign_in_origin(flow.provider)))
    co_return std::unexpected(flow.unreachable_text);
  if (auto opened =
          open_provider_page(ports.opener, flow.provider, page.get_ref<const std::string&>());
      !opened)
    co_return std::unexpected(opened.error());

  // The job owns the listener and the state, so neither depends on this coroutine's locals during
  // the wait. It is mutable because it moves the listener on.
  auto waiting = service::run_blocking(
      client.blocking(),
      [listener = std::move(*listener), state = std::move(state), provider = flow.provider,
       timing =
           ports.timing](service::CancelFlag& cancel) mutable -> std::optional<LoopbackOutcome> {
        try {
          return oauth_loopback_listen(std::move(listener), state, provider, timing, &cancel);
        } catch (...) {
          // Any exception becomes an empty outcome, which is answered with unfinished_text below.
          return std::nullopt;
        }
      });
  const std::optional<LoopbackOutcome> outcome = co_await std::move(waiting);
  if (!outcome) co_return std::unexpected(flow.unfinished_text);
  if (const auto* failed = std::get_if<Failed>(&*outcome))
    co_return std::unexpected(failed->message);
  // Failed brings a finished message, while Refused brings a word that still has to be turned into
  // a text for the provider.
  if (const auto* refused = std::get_if<Refused>(&*outcome))
    co_return std::unexpected(sign_in_failure_text(flow.provider, refused->word));
  co_return std::get<Grant>(*outcome).grant;
}

}  // namespace palvorin::account
