/*
 * Carries the e-mail sign-in and the account read to the service. A failed request ends its
 * coroutine with the client's text, apart from an account read the service does not support. A
 * verified code leads into the account read, which applies the team settings and then moves to the
 * blocking pool, where the installation record decides whether waiting recordings are retried and
 * what the view says about a lost sign-in.
 */
#include "account/sign_in.hpp"

#include "account/features.hpp"
#include "core/team_settings.hpp"
#include "dictation/recording_queue.hpp"
#include "records/json_read.hpp"
#include "service/token.hpp"
#include "store/install.hpp"

namespace palvorin::account {

nlohmann::json member_or_null(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  const auto found = reply.find(key);
  return found == reply.end() ? nlohmann::json() : *found;
}

service::Task<AccountResult<std::string>> account_login(core::Core& core, std::string email) {
  auto asking = service::api_request(core.api, core.install_entry, "POST", "/v1/account/login",
                                     nlohmann::json{{"email", std::move(email)}});
  service::ApiResult<nlohmann::json> reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error().text());
  const nlohmann::json request_id = member_or_null(*reply, "requestId");
  // A request id of another type counts as missing: a reply with the number 7 gets the same text
  // as an empty object.
  if (!request_id.is_string()) co_return std::unexpected(std::string(kTryAgainText));
  co_return request_id.get<std::string>();
}

service::Task<AccountResult<records::AccountView>> account_verify(AccountApp app,
                                                                  std::string request_id,
                                                                  std::string code) {
  auto sending = service::api_request(
      app.core.api, app.core.install_entry, "POST", "/v1/account/verify",
      nlohmann::json{{"requestId", std::move(request_id)}, {"code", std::move(code)}});
  service::ApiResult<nlohmann::json> verified = co_await std::move(sending);
  if (!verified) co_return std::unexpected(verified.error().text());
  // The service has taken the code; a failed read below leaves the account
  // to the next one.
  auto reading = fetch_account(app.core);
  AccountResult<records::AccountView> view = co_await std::move(reading);
  if (view) spawn_refresh_features(app);
  co_return view;
}

service::Task<AccountResult<records::AccountView>> fetch_account(core::Core& core) {
  auto asking = service::api_request_reply(core.api, core.install_entry, "GET", "/v1/account");
  service::ApiResult<service::JsonReply> reply = co_await std::move(asking);
  if (!reply) {
    // Answered before the team settings and the record are touched, so both stay as they were.
    if (reply.error().kind == service::ApiErrorKind::Unsupported) co_return records::AccountView{};
    co_return std::unexpected(reply.error().text());
  }

  // Applied before the view is parsed, so the team counts even when the body yields only a default
  // view.
  core::apply_account_settings(core, records::member_text(reply->body, "team"),
                               core.clock.now_millis());
  // Read from the text, so that a member given twice makes the view
  // unreadable; that is no failure.
  records::AccountView view =
      records::account_view_from_text(reply->body).value_or(records::AccountView{});
  // These three override what was parsed: the default view of an unreadable body counts as
  // available too.
  view.available = true;
  view.google = false;
  view.microsoft = false;

  // The captured references hold because this coroutine, whose frame owns `view`, stays suspended
  // until the work is done.
  auto recording = service::run_blocking(core.api.blocking(), [&core, &view](service::CancelFlag&) {
    const store::SecretEntry& entry = core.install_entry;
    // Read before update_install clears the relogin mark; afterwards nothing would show that
    // recordings had been waiting for the sign-in.
    const auto before = store::stored_install(entry);
    if (before) store::update_install(entry, before->installId, view.email);
    // The lost sign-in is back: what waited for it goes now.
    if (before && before->relogin && view.email)
      dictation::retry_now_body(core, entry.data_folder() / "recordings");
    const auto after = store::stored_install(entry);
    view.relogin = after ? after->relogin : std::nullopt;
    return true;
  });
  co_await std::move(recording);
  co_return view;
}

}  // namespace palvorin::account
