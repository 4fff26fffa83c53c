// Signing in with a Google or Microsoft account in the browser: the service
// names the provider's sign-in page, the browser comes back with a grant, and
// the service binds this installation to the account when it is handed the
// grant. Then the account is read and the feature refresh starts, as after a
// sign-in by e-mail code.
#pragma once

#include "account/account_app.hpp"
#include "account/browser_consent.hpp"
#include "account/sign_in.hpp"
#include "records/views.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

// The flow for `provider`: the account view, or the text to answer. A flow
// that fails before the grant is handed over leaves the account as it was.
service::Task<AccountResult<records::AccountView>> browser_sign_in(AccountApp app,
                                                                   SignInProvider provider,
                                                                   BrowserPorts ports);

}  // namespace palvorin::account
