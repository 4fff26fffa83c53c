// The installation's credentials and the authorised requests that carry them.
//
// The installation registers itself with the service (POST /v1/install) and
// keeps the registration in its protected entry; the client keeps no copy.
// Every authorised call reads the entry afresh and sends "Bearer <id>.<token>".
// A 401 renews the registration once and tries again: when another task has
// already stored a newer record that one is taken, else the installation
// registers anew, and a sign-in lost that way is remembered as the relogin
// mark.
//
// The client's installation lock (an AsyncMutex) serialises every look at the
// stored record that may end in a registration, so many tasks refused at once
// make one registration. Lock order: the installation lock first, then the
// entry's own lock, which the store takes only briefly on the blocking pool
// inside it; no std::mutex is ever held across a co_await.
//
// The client and the entry passed to these operations must outlive them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/install.hpp"
#include "service/api.hpp"
#include "service/errors.hpp"
#include "store/secret_store.hpp"

namespace palvorin::service {

// Waits for the client's installation lock; dropping the guard releases it.
Task<AsyncMutex::Guard> lock_install(const ApiClient& client);

// The record in effect: the stored one when it belongs to the client's base
// address, else a new registration. Takes the installation lock.
Task<ApiResult<records::Install>> install_token(const ApiClient& client, const store::SecretEntry& entry);

// The same without taking the lock; the caller holds it.
Task<ApiResult<records::Install>> load_or_register_install(const ApiClient& client,
                                                           const store::SecretEntry& entry);

// Registers the installation and stores the new record (with `relogin` as its
// relogin mark). The caller holds the installation lock.
Task<ApiResult<records::Install>> register_install(const ApiClient& client, const store::SecretEntry& entry,
                                                   std::optional<std::string> relogin);

// After the service refused `refused`: takes a newer stored record, or
// registers anew, carrying the lost sign-in over as the relogin mark. True
// when the record now in effect carries a relogin mark.
Task<ApiResult<bool>> renew_install_token(const ApiClient& client, const store::SecretEntry& entry,
                                          records::Install refused);

// Builds a fresh request for each attempt (method, address, body).
using RequestMaker = std::function<HttpRequest()>;

// Whether a pending relogin stops the call before anything is sent.
enum class ReloginCheck { Off, On };

struct AuthorizedReply {
  HttpResponse reply;
  records::Install record;  // the credentials the reply was sent with
};

// Sends the request with the installation's credentials, at most twice: a 401
// on the first attempt renews the token and tries again; any other reply, a
// second 401 included, is the result whatever its status. No reply at all is
// kind 1 with `no_connection`.
Task<ApiResult<AuthorizedReply>> send_authorized(const ApiClient& client, const store::SecretEntry& entry,
                                                 RequestMaker make_request, std::string no_connection,
                                                 ReloginCheck relogin_check);

struct JsonReply {
  nlohmann::json value;
  std::string body;         // the reply's text the value was parsed from
  records::Install record;  // the credentials the reply was sent with
};

// The JSON value of an authorised reply: a status outside 2xx is read by
// read_api_error; an empty or non-JSON 2xx body is kind 1 with the text
// "Keine Verbindung zum Server.".
ApiResult<JsonReply> json_reply(AuthorizedReply sent);

// A maker of the request that api_request sends: `path` appended to the base
// address, `body` as compact JSON with the content type "application/json".
RequestMaker json_request(const ApiClient& client, std::string method, std::string_view path,
                          std::optional<nlohmann::json> body = std::nullopt);

// send_authorized with the no-connection text "Keine Verbindung zum Server."
// and no relogin check, then the reply's JSON: a status outside 2xx is read by
// read_api_error; an empty or non-JSON 2xx body is kind 1 with that text.
Task<ApiResult<JsonReply>> send_for_json(const ApiClient& client, const store::SecretEntry& entry,
                                         RequestMaker make_request);

// An authorised call with a JSON reply (send_for_json): `path` ("/v1/...") is appended to the
// base address as it stands; `body`, when given, goes as compact JSON with
// the content type "application/json".
Task<ApiResult<nlohmann::json>> api_request(const ApiClient& client, const store::SecretEntry& entry,
                                            std::string method, std::string path,
                                            std::optional<nlohmann::json> body = std::nullopt);
// The same, with the reply's text beside its value, for a reader that must
// see the text itself.
Task<ApiResult<JsonReply>> api_request_reply(const ApiClient& client,
                                             const store::SecretEntry& entry, std::string method,
                                             std::string path,
                                             std::optional<nlohmann::json> body = std::nullopt);

// The whole body, or nothing when it broke off.
std::optional<std::string_view> read_body_bytes(const HttpResponse& reply);
// The body as exactly one JSON value (white space around it allowed).
std::optional<nlohmann::json> read_json_reply(const HttpResponse& reply);

// True for a status from 200 to 299.
constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace palvorin::service
