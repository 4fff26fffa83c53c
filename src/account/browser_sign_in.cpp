/*
 * Signs in with a provider through two service requests around the browser's consent:
 * browser_consent makes the start request and returns a grant, and the finish request hands that
 * grant over. The account is then fetched, and its view is the answer. A failing step ends the
 * coroutine with its text, so finish is not sent without a grant and the feature refresh does not
 * start without a view.
 */
#include "account/browser_sign_in.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/features.hpp"
#include "base/text.hpp"
#include "service/token.hpp"

namespace palvorin::account {

namespace {

std::string provider_text(std::string_view pattern, SignInProvider provider) {
  return base::replace_all(pattern, "{}", display_name(provider));
}

// The step "start" gives /v1/account/, the provider's path word, then /start. Both requests build
// their path here, so they name the same provider.
std::string service_path(SignInProvider provider, std::string_view step) {
  return "/v1/account/" + std::string(path_word(provider)) + "/" + std::string(step);
}

}  // namespace

service::Task<AccountResult<records::AccountView>> browser_sign_in(AccountApp app,
                                                                   SignInProvider provider,
                                                                   BrowserPorts ports) {
  core::Core& core = app.core;
  auto consenting = browser_consent(
      core.api, core.install_entry, ports,
      ConsentFlow{provider, service_path(provider, "start"),
                  provider_text("Anmeldung mit {} ist noch nicht eingerichtet.", provider),
                  provider_text("Anmeldung mit {} ist gerade nicht erreichbar.", provider),
                  base::swiss_spelling(kSignInUnfinishedText)});
  const std::expected<std::string, std::string> grant = co_await std::move(consenting);
  if (!grant) co_return std::unexpected(grant.error());

  // The reply is not read: by now the service has bound this installation
  // to the account.
  auto finishing =
      service::api_request(core.api, core.install_entry, "POST", service_path(provider, "finish"),
                           nlohmann::json{{"grant", *grant}});
  const service::ApiResult<nlohmann::json> finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(finished.error().text());

  auto reading = fetch_account(core);
  AccountResult<records::AccountView> view = co_await std::move(reading);
  // app is moved at its last use. core stays valid, since it refers to Core itself and not to a
  // part of app.
  if (view) spawn_refresh_features(std::move(app));
  co_return view;
}

}  // namespace palvorin::account
