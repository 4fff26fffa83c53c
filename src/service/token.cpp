/*
 * Sends requests to the service under a stored registration and obtains one first when none fits
 * the client's base address. A request passes from api_request through json_request and
 * send_for_json to send_authorized, which signs it with the record from install_token, and
 * json_reply turns the answer into a value or an error. A first 401 replaces the registration and
 * the request is sent once more. The client's install lock covers reading, registering and
 * storing; load_or_register_install and register_install do not take it themselves and rely on
 * their caller holding it.
 */
#include "service/token.hpp"

#include <utility>

#include "records/json.hpp"
#include "records/json_read.hpp"
#include "records/replies.hpp"
#include "store/install.hpp"

namespace palvorin::service {

using records::Install;

namespace {

// Runs a store operation on the client's blocking pool: the entry's files and
// the protection block, and the entry's lock is taken only in there.
template <class F>
auto on_store(const ApiClient& client, F f) {
  // The closure owns f, but the store operations passed in capture entry and record by reference.
  // These must stay alive until the await ends, which the awaiting coroutine's frame ensures for
  // its own locals.
  return run_blocking(client.blocking(), [f = std::move(f)](CancelFlag&) mutable { return f(); });
}

// An installId of "a1" with the token "xyz" gives "Bearer a1.xyz".
std::string authorization_value(const Install& record) {
  return "Bearer " + record.installId + "." + record.token;
}

// Existing Authorization headers are removed first, so the request carries exactly one, even if
// its maker had set its own.
void set_authorization(HttpRequest& request, const Install& record) {
  std::erase_if(request.headers, [](const HttpHeader& h) { return same_header_name(h.name, "Authorization"); });
  request.headers.push_back(HttpHeader{"Authorization", authorization_value(record)});
}

}  // namespace

// The view points into the reply's body, so the reply must outlive it and keep its body unmoved. A
// complete but empty body gives an empty view, not nullopt.
std::optional<std::string_view> read_body_bytes(const HttpResponse& reply) {
  if (!reply.body_complete) return std::nullopt;
  return std::string_view(reply.body);
}

std::optional<nlohmann::json> read_json_reply(const HttpResponse& reply) {
  auto body = read_body_bytes(reply);
  if (!body) return std::nullopt;
  return records::parse_json(*body);
}

Task<AsyncMutex::Guard> lock_install(const ApiClient& client) { return client.install_lock().lock(); }

// The guard lives to the end of the coroutine, so a second caller on the same client waits, then
// finds the record the first one stored instead of registering again.
Task<ApiResult<Install>> install_token(const ApiClient& client, const store::SecretEntry& entry) {
  auto locking = lock_install(client);
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto loading = load_or_register_install(client, entry);
  ApiResult<Install> record = co_await std::move(loading);
  co_return record;
}

Task<ApiResult<Install>> load_or_register_install(const ApiClient& client, const store::SecretEntry& entry) {
  auto reading = on_store(client, [&entry] { return store::stored_install(entry); });
  std::optional<Install> stored = co_await std::move(reading);
  // The addresses are compared as exact strings, so even a differing trailing slash leads to a new
  // registration.
  if (stored && stored->server == client.base_url()) co_return std::move(*stored);
  // None, or registered with another base address: the new registration
  // replaces it, its sign-in included, without a relogin mark.
  auto registering = register_install(client, entry, std::nullopt);
  ApiResult<Install> fresh = co_await std::move(registering);
  co_return fresh;
}

// Success means the record is already stored, so later calls find it. The relogin value is written
// into the record as given.
Task<ApiResult<Install>> register_install(const ApiClient& client, const store::SecretEntry& entry,
                                          std::optional<std::string> relogin) {
  HttpRequest request{.method = "POST", .url = client.base_url() + "/v1/install"};
  auto sending = client.send(std::move(request));
  HttpResult sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(ApiError::temporary(kNoConnection));
  if (!is_success(sent->status)) co_return std::unexpected(read_api_error(*sent));
  std::optional<std::string_view> body = read_body_bytes(*sent);
  if (!body) co_return std::unexpected(ApiError::temporary(kNoConnection));
  auto created = records::parse_created(*body);
  if (!created) co_return std::unexpected(ApiError::temporary(kNoConnection));

  // The fields are initialised by position, so a change to their order in Install must be followed
  // here.
  Install record{std::move(created->installId), std::move(created->token), client.base_url(),
                 std::nullopt, std::move(relogin), std::nullopt, false};
  auto storing = on_store(client, [&entry, &record] { return store::store_registered_install(entry, record); });
  std::expected<void, std::string> stored = co_await std::move(storing);
  // The service's new registration is lost; the next call registers again.
  if (!stored) co_return std::unexpected(ApiError::temporary(kCouldNotStore));
  co_return record;
}

// Gives true when the record now in force carries a relogin mark, whether this call registered it
// or found it.
Task<ApiResult<bool>> renew_install_token(const ApiClient& client, const store::SecretEntry& entry,
                                          Install refused) {
  auto locking = lock_install(client);
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto reading = on_store(client, [&entry] { return store::stored_install(entry); });
  std::optional<Install> stored = co_await std::move(reading);

  ApiResult<Install> now;
  // If two tasks are refused with installation "A" and the first registers "B", the second finds
  // "B" here and uses it; registering once more would discard a fresh record.
  if (!stored || stored->installId != refused.installId) {
    // Another task or process has replaced the refused record already.
    auto loading = load_or_register_install(client, entry);
    now = co_await std::move(loading);
  } else {
    // The lost sign-in's email becomes the relogin mark. Without an email, an earlier mark is
    // carried over, so a further refusal before the user signs in again does not erase it.
    std::optional<std::string> lost = refused.email ? std::move(refused.email) : std::move(refused.relogin);
    auto registering = register_install(client, entry, std::move(lost));
    now = co_await std::move(registering);
  }
  if (!now) co_return std::unexpected(std::move(now.error()));
  co_return now->relogin.has_value();
}

Task<ApiResult<AuthorizedReply>> send_authorized(const ApiClient& client, const store::SecretEntry& entry,
                                                 RequestMaker make_request, std::string no_connection,
                                                 ReloginCheck relogin_check) {
  const bool check = relogin_check == ReloginCheck::On;
  // At most two rounds run, since only attempt 0 can reach the continue. The maker is called in
  // each because the request is moved into send.
  for (int attempt = 0;; ++attempt) {
    auto getting = install_token(client, entry);
    ApiResult<Install> record = co_await std::move(getting);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (check && record->relogin) co_return std::unexpected(ApiError::relogin());

    HttpRequest request = make_request();
    set_authorization(request, *record);
    auto sending = client.send(std::move(request));
    HttpResult sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(ApiError::temporary(no_connection));

    // A second 401 is not renewed again but returned as an ordinary reply, as are other error
    // statuses; judging the status is left to the caller.
    if (sent->status == 401 && attempt == 0) {
      auto renewing = renew_install_token(client, entry, *record);
      ApiResult<bool> renewed = co_await std::move(renewing);
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
      // With the check off, the request is repeated under the new registration even though the
      // sign-in is gone.
      if (*renewed && check) co_return std::unexpected(ApiError::relogin());
      continue;
    }
    co_return AuthorizedReply{std::move(*sent), std::move(*record)};
  }
}

// The value is parsed before the body is moved out, because parsing reads that same body. An
// incomplete or unparsable body on a success status counts as a temporary failure.
ApiResult<JsonReply> json_reply(AuthorizedReply sent) {
  if (!is_success(sent.reply.status)) return std::unexpected(read_api_error(sent.reply));
  std::optional<nlohmann::json> value = read_json_reply(sent.reply);
  if (!value) return std::unexpected(ApiError::temporary(kNoConnection));
  return JsonReply{std::move(*value), std::move(sent.reply.body), std::move(sent.record)};
}

Task<ApiResult<JsonReply>> send_for_json(const ApiClient& client, const store::SecretEntry& entry,
                                         RequestMaker make_request) {
  auto sending =
      send_authorized(client, entry, std::move(make_request), std::string(kNoConnection), ReloginCheck::Off);
  ApiResult<AuthorizedReply> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return json_reply(std::move(*sent));
}

// The body is serialised once, here, and the closure owns its strings, so both attempts send the
// same bytes and neither client nor path is needed later. Without a body, no Content-Type is set.
RequestMaker json_request(const ApiClient& client, std::string method, std::string_view path,
                          std::optional<nlohmann::json> body) {
  std::optional<std::string> body_text;
  if (body) body_text = records::json_value(*body);
  return [method = std::move(method), url = client.base_url() + std::string(path),
          body_text = std::move(body_text)] {
    HttpRequest request{.method = method, .url = url};
    if (body_text) {
      request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
      request.body = *body_text;
    }
    return request;
  };
}

Task<ApiResult<JsonReply>> api_request_reply(const ApiClient& client,
                                             const store::SecretEntry& entry, std::string method,
                                             std::string path, std::optional<nlohmann::json> body) {
  auto sending =
      send_for_json(client, entry, json_request(client, std::move(method), path, std::move(body)));
  ApiResult<JsonReply> sent = co_await std::move(sending);
  co_return sent;
}

// Keeps only the parsed value; api_request_reply also gives the raw body and the record used.
Task<ApiResult<nlohmann::json>> api_request(const ApiClient& client,
                                            const store::SecretEntry& entry, std::string method,
                                            std::string path, std::optional<nlohmann::json> body) {
  auto sending =
      api_request_reply(client, entry, std::move(method), std::move(path), std::move(body));
  ApiResult<JsonReply> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->value);
}

}  // namespace palvorin::service
