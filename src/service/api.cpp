/*
 * Settles where requests go and builds the HTTP clients that carry them. build_api_client joins
 * the address from the environment with a client made from api_http_options, while plain_client
 * keeps one shared client apart from it. For processing calls, dictate_base starts from a base
 * address and looks for a stored Swiss node only when that address is the default.
 */
#include "service/api.hpp"

#include "base/brand.hpp"
#include "platform/fatal.hpp"

#include <cstdio>
#include <exception>

#include "base/text.hpp"
#include "service/endpoints.hpp"
#include "store/install.hpp"

namespace palvorin::service {

namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}


}  // namespace

ApiClient::ApiClient(std::string base_url, HttpClient http, asio::any_io_executor blocking)
    : base_url_(std::move(base_url)), http_(std::move(http)), blocking_(std::move(blocking)) {}

std::string api_base_url(const platform::Env& env) {
  std::optional<std::string> value = env("PALVORIN_API");
  if (value && base::valid_utf8(*value)) return std::string(trim_trailing_slashes(*value));
  return std::string(kDefaultServiceEndpoint);
}

HttpOptions api_http_options() {
  HttpOptions options;
  options.default_headers.push_back(HttpHeader{"x-brand", std::string(base::kBrandId)});
  options.user_agent = std::string(kUserAgent);
  options.timeout = kRequestTimeout;
  options.connect_timeout = kConnectTimeout;
  return options;
}

ApiClient build_api_client(const platform::Env& env, asio::any_io_executor blocking) {
  auto http = HttpClient::build(api_http_options());
  if (!http) platform::fatal("http client");
  return ApiClient(api_base_url(env), std::move(*http), std::move(blocking));
}

std::string dictate_base(std::string_view base, const StoredSwissLookup& stored_install_swiss) {
  // An exact text comparison: any other spelling of the default counts as a custom address and
  // skips the lookup.
  if (base != kDefaultServiceEndpoint) return std::string(base);
  if (std::optional<std::string> swiss = stored_install_swiss(base)) {
    std::string_view node = trim_trailing_slashes(base::trim_white_space(*swiss));
    if (!node.empty() && is_https_url_with_host(node)) return std::string(node);
  }
  return std::string(kSwissServiceEndpoint);
}

std::string dictate_base(std::string_view base, const store::SecretEntry& entry) {
  return dictate_base(base, [&entry](std::string_view b) { return store::stored_install_swiss(entry, b); });
}

const HttpClient& plain_client() {
  // Built once under the static's guard. It always has its time-out: when it
  // cannot be built, the process cannot speak HTTP at all.
  static const HttpClient client = [] {
    HttpOptions options;
    options.timeout = kPlainRequestTimeout;
    auto built = HttpClient::build(std::move(options));
    if (!built) platform::fatal("http client");
    return std::move(*built);
  }();
  return client;
}

}  // namespace palvorin::service
