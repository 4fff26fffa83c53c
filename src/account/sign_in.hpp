// Sign-in with a one-time code sent by e-mail, and the account read that
// every sign-in path and the account view share.
//
// `account_login` asks the service to mail a code and gives the page the
// request id; `account_verify` hands the id and the code back, reads the
// account and starts the feature refresh. The request id lives only in the
// page between the two; the program keeps only the account's e-mail, in the
// installation record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_app.hpp"
#include "records/views.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

// The login reply named no request id.
inline constexpr std::string_view kTryAgainText = "Bitte nochmal versuchen.";

template <class T>
using AccountResult = std::expected<T, std::string>;

// A reply's member `key`; JSON null when the reply is no object or lacks it.
nlohmann::json member_or_null(const nlohmann::json& reply, const char* key);

// Asks for a code for `email`, sent exactly as typed. The request id, or the
// service client's text for the failure.
service::Task<AccountResult<std::string>> account_login(core::Core& core, std::string email);

// Sends the code, then reads the account (fetch_account); after both the
// feature refresh starts. A failure answers its text and starts nothing.
service::Task<AccountResult<records::AccountView>> account_verify(AccountApp app,
                                                                  std::string request_id,
                                                                  std::string code);

// Reads the account (GET /v1/account): the team goes to
// core::apply_account_settings, the view's e-mail into the installation
// record (clearing a relogin mark, and then every waiting recording is made
// due at once), and the view's relogin comes from the record. A service
// without accounts (404) gives the not-offered view; an unreadable reply the
// default one. Other failures give the service client's text.
service::Task<AccountResult<records::AccountView>> fetch_account(core::Core& core);

}  // namespace palvorin::account
