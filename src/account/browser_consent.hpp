// The part that browser sign-in and calendar consent share: the listener and
// its state, the service's start request, the provider's page opened in the
// user's browser, and the wait for the browser to come back. What follows the
// grant, and most texts, belong to each flow.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "account/loopback.hpp"
#include "platform/opener.hpp"
#include "service/api.hpp"
#include "service/runtime.hpp"
#include "store/secret_store.hpp"

namespace palvorin::account {

// What a flow reaches besides the service: the user's browser and the
// wait's clock.
struct BrowserPorts {
  platform::Opener& opener;
  WaitTiming timing;
};

// One flow's start request and its own texts.
struct ConsentFlow {
  SignInProvider provider;
  std::string start_path;        // POST, with the listener's port and the state
  std::string not_set_up_text;   // the start request was answered 404
  std::string unreachable_text;  // the reply named no page of the provider
  std::string unfinished_text;   // the wait ended without a result
};

// Opens a page of the provider in the user's browser; any address that does
// not begin with the provider's sign-in origin is refused and not opened.
std::expected<void, std::string> open_provider_page(platform::Opener& opener,
                                                    SignInProvider provider,
                                                    std::string_view address);

// Runs the consent up to the browser's return: the grant, or the text to
// answer. The listener is closed and the state dropped on every way out.
service::Task<std::expected<std::string, std::string>> browser_consent(
    const service::ApiClient& client, const store::SecretEntry& install, BrowserPorts ports,
    ConsentFlow flow);

}  // namespace palvorin::account
