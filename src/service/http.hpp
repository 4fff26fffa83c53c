// The HTTP client under the service client and the calendar calls, on
// libcurl. Each request gets its own easy handle and runs on the blocking
// pool; copies of an HttpClient share its settings and its connection cache.
// TLS certificates and host names are verified, redirects are never followed
// (a 3xx is a reply like any other), and "Expect: 100-continue" is never sent.
// Every failure to get a reply is a TransportError value.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/runtime.hpp"

namespace palvorin::service {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. A part without file name and
// content type is a plain text field.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers{};
  // Sent as it stands; give its "Content-Type" among the headers.
  std::optional<std::string> body{};
  // When not empty, the body is this multipart form, its parts in this order.
  std::vector<FormPart> form{};
  // Replace the client's time-outs for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // False when the reply's head arrived but its body broke off (closed
  // connection, time-out): the body is then unreadable.
  bool body_complete = true;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class TransportFailure {
  InvalidAddress,   // empty, relative, not http(s), no host
  NameNotResolved,
  Refused,
  TimedOut,
  Tls,
  Cancelled,        // the awaiting task was cancelled
  Other,
};

struct TransportError {
  TransportFailure kind;
  std::string detail;  // libcurl's description, for diagnosis; never shown as is
};

using HttpResult = std::expected<HttpResponse, TransportError>;

struct HttpOptions {
  std::vector<HttpHeader> default_headers{};  // sent first on every request
  std::optional<std::string> user_agent{};    // none: no User-Agent header at all
  std::optional<std::chrono::milliseconds> timeout{};  // whole request
  std::optional<std::chrono::milliseconds> connect_timeout{};
};

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// The application/x-www-form-urlencoded form of a text: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);
// Fields in the given order as key=value pairs joined by "&", both encoded.
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields);

// True for an absolute "https://" address with a host, as libcurl reads it.
bool is_https_url_with_host(std::string_view url);

class HttpClient {
 public:
  // Fails only when libcurl cannot be set up (no TLS back-end).
  static std::expected<HttpClient, std::string> build(HttpOptions options);

  // Sends `request` on the blocking pool. Cancelling the awaiting task aborts
  // the transfer at once and gives TransportFailure::Cancelled.
  Task<HttpResult> send(HttpRequest request, asio::any_io_executor blocking) const;

  // The same, blocking the calling thread.
  HttpResult perform(const HttpRequest& request, CancelFlag& cancel) const;

  const HttpOptions& options() const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace palvorin::service
