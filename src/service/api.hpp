// The client of the maker's service: its base address, its HTTP client with
// the brand header, user agent and time-outs, and the installation lock that
// serialises looking at and renewing the stored installation record. The
// client keeps no copy of that record; it lives in the protected store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "service/async_mutex.hpp"
#include "service/http.hpp"
#include "service/runtime.hpp"
#include "store/secret_store.hpp"

namespace palvorin::service {

class ApiClient {
 public:
  // `blocking` is the runtime's pool for blocking work, where requests run.
  ApiClient(std::string base_url, HttpClient http, asio::any_io_executor blocking);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The service's origin without a trailing "/"; may be empty (every request
  // then fails as one to an invalid address).
  const std::string& base_url() const { return base_url_; }
  const HttpClient& http() const { return http_; }
  AsyncMutex& install_lock() const { return install_lock_; }
  // The pool for blocking work: requests, and the protected store's files.
  const asio::any_io_executor& blocking() const { return blocking_; }

  // Sends a request with the client's headers and time-outs.
  Task<HttpResult> send(HttpRequest request) const { return http_.send(std::move(request), blocking_); }

 private:
  std::string base_url_;
  HttpClient http_;
  asio::any_io_executor blocking_;
  mutable AsyncMutex install_lock_;
};

// PALVORIN_API with every trailing "/" removed when it is set and valid
// UTF-8 (possibly empty), else the default service endpoint.
std::string api_base_url(const platform::Env& env);

// The settings of the service client's HTTP client.
HttpOptions api_http_options();

// A new client on api_base_url. The process stops with "http client" when no
// HTTP client with TLS can be built: there is no degraded mode.
ApiClient build_api_client(const platform::Env& env, asio::any_io_executor blocking);

// The `swiss` text of the stored installation record when that record belongs
// to the given base address and the text is not blank. Asked only when the
// base address is the default endpoint.
using StoredSwissLookup = std::function<std::optional<std::string>(std::string_view base)>;

// The base address for the processing calls of a new recording: with the
// default endpoint the account's Swiss node (stored, trimmed, without trailing
// "/"), else the built-in Swiss endpoint; any other base address as it is.
// A stored node that is not an absolute https:// address with a host counts
// as none: the recordings and the token go nowhere else.
std::string dictate_base(std::string_view base, const StoredSwissLookup& stored_install_swiss);
// The same with the node stored in the installation entry. Blocks on the
// entry's file.
std::string dictate_base(std::string_view base, const store::SecretEntry& entry);

// The process-wide client for calls that carry none of the service's
// credentials (the calendar provider): a 15-second time-out, no brand header,
// no user agent of its own. Built on first use.
const HttpClient& plain_client();

}  // namespace palvorin::service
