/*
 * Sends HTTP requests through libcurl and answers with a response or a classified transport error.
 * HttpClient::send copies the client into a job for the blocking executor; there perform checks
 * the address, sets up an easy handle and lets a Transfer drive it until it ends or is cancelled.
 * Meanwhile the callbacks fill a Reception, from which perform builds the reply. Copies of a
 * client use one Shared, whose locks let transfers on several threads use the same libcurl caches.
 * The address helpers also serve callers that must check a URL before using it.
 */
#include "service/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace palvorin::service {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's global set-up, once per process before the first handle.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void free_easy(CURL* p) { curl_easy_cleanup(p); }
void free_slist(curl_slist* p) { curl_slist_free_all(p); }
void free_mime(curl_mime* p) { curl_mime_free(p); }
void free_url(CURLU* p) { curl_url_cleanup(p); }
using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, free_easy>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, free_slist>>;
using MimePtr = std::unique_ptr<curl_mime, Deleter<curl_mime, free_mime>>;
using UrlPtr = std::unique_ptr<CURLU, Deleter<CURLU, free_url>>;

// The request's one easy handle inside its own multi handle, so that a
// cancellation can wake the wait for the network at once.
class Transfer {
 public:
  // Borrows `easy`: the handle must stay alive until this object is gone, since the destructor
  // takes it out of the multi handle.
  Transfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_) added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The transfer's result, or nothing when it was cancelled.
  std::optional<CURLcode> run(CancelFlag& cancel) {
    if (!added_) return CURLE_OUT_OF_MEMORY;
    // Set before the first look at the flag: an earlier cancellation is seen by that check, a
    // later one wakes the poll. A wake-up that comes before curl_multi_poll is not lost; it makes
    // the next poll return at once.
    cancel.set_waker([multi = multi_] { curl_multi_wakeup(multi); });
    std::optional<CURLcode> result;
    for (;;) {
      if (cancel.cancelled()) break;
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        result = finished();
        break;
      }
      if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    // The waker holds the bare multi pointer, so it has to go before the destructor frees that. A
    // cancellation that arrives as the transfer ends still wins over its result.
    cancel.clear_waker();
    if (cancel.cancelled()) return std::nullopt;
    return result;
  }

 private:
  CURLcode finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
  }

  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

// What the callbacks collect while the reply comes in.
struct Reception {
  std::vector<HttpHeader> headers;
  std::string body;
  bool head_complete = false;  // the final (non-1xx) head has fully arrived
  long head_status = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reception*>(user);
  r->body.append(data, size * count);
  // Returning fewer bytes than offered would make libcurl abort the transfer.
  return size * count;
}

// Called for each header line, the status line and the closing blank line included. After
// "HTTP/1.1 100 Continue" the blank line leaves head_complete false, because 100 is below 200;
// "HTTP/1.1 200 OK" then starts afresh and its blank line sets it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reception*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx): forget what the previous one said.
    r->headers.clear();
    r->head_complete = false;
    r->head_status = 0;
    auto space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/2 204" gives 204, and text without
    // digits gives 0.
    if (space != std::string_view::npos) r->head_status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  std::string_view trimmed = trim_spaces(line);
  if (trimmed.empty()) {
    if (r->head_status >= 200) r->head_complete = true;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    r->headers.push_back(HttpHeader{std::string(trim_spaces(trimmed.substr(0, colon))),
                                    std::string(trim_spaces(trimmed.substr(colon + 1)))});
  }
  return size * count;
}

// A cancellation through the CancelFlag does not come this way: perform answers it before it looks
// at a code. A time-out while connecting and one for the whole request share
// CURLE_OPERATION_TIMEDOUT and so cannot be told apart.
TransportFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::InvalidAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::NameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return TransportFailure::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::Cancelled;
    default:
      return TransportFailure::Other;
  }
}

struct ParsedAddress {
  std::string scheme;
  std::string host;
};

// The scheme (lower case) and host of an absolute address, or libcurl's
// reason for refusing it. No scheme is guessed.
std::expected<ParsedAddress, TransportError> parse_address(const std::string& url) {
  if (url.empty()) return std::unexpected(TransportError{TransportFailure::InvalidAddress, "empty address"});
  UrlPtr u(curl_url());
  if (!u) return std::unexpected(TransportError{TransportFailure::Other, "out of memory"});
  // With flags 0 libcurl refuses an address without a scheme, such as "a.ch/x", and a scheme it
  // does not support.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(TransportError{TransportFailure::InvalidAddress, curl_url_strerror(rc)});
  ParsedAddress parsed;
  auto take = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    // A part the address lacks leaves `out` empty, which callers test; a part found is libcurl's
    // memory and needs curl_free.
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return;
    out = value;
    curl_free(value);
  };
  take(CURLUPART_SCHEME, parsed.scheme);
  take(CURLUPART_HOST, parsed.host);
  return parsed;
}

// Only absolute http(s) addresses with a host are sent; anything else would
// let libcurl guess a scheme or speak another protocol.
std::optional<TransportError> check_address(const std::string& url) {
  auto parsed = parse_address(url);
  if (!parsed) return std::move(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return TransportError{TransportFailure::InvalidAddress, "not an http(s) address"};
  if (parsed->host.empty()) return TransportError{TransportFailure::InvalidAddress, "no host"};
  return std::nullopt;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) { return equal_ignoring_case(a, b); }

bool is_https_url_with_host(std::string_view url) {
  // The prefix itself, so that libcurl never reads "https:host" or "https:/host".
  constexpr std::string_view prefix = "https://";
  if (url.size() < prefix.size() || !equal_ignoring_case(url.substr(0, prefix.size()), prefix)) return false;
  auto parsed = parse_address(std::string(url));
  return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

// Works byte by byte, so UTF-8 letters become several escapes: "a b/ü" gives "a+b%2F%C3%BC", where
// 0x2F splits into the digits 2 and F.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Each field adds at least "=", so `out` is empty only before the first: "a" with "1" and "b"
    // with no text give "a=1&b=".
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(key);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The settings and the cache of name look-ups, TLS sessions and open
// connections that all copies of one client share.
struct HttpClient::Shared {
  HttpOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so that a name look-up does not hold up the connection
  // cache.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    // No easy handle may still use the share here; each job of send holds a copy of the client,
    // which keeps Shared alive until perform has returned.
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<const Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<const Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::expected<HttpClient, std::string> HttpClient::build(HttpOptions options) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be set up"));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected(std::string("libcurl has no TLS support"));
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected(std::string("libcurl share failed"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The callbacks get this raw address, which stays valid because Shared lives on the heap and
  // does not move when clients are copied.
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return HttpClient(std::move(shared));
}

const HttpOptions& HttpClient::options() const { return shared_->options; }

Task<HttpResult> HttpClient::send(HttpRequest request, asio::any_io_executor blocking) const {
  // Named, not temporaries inside the co_await: g++ 12 may destroy such
  // temporaries twice.
  auto work = [self = *this, request = std::move(request)](CancelFlag& cancel) {
    return self.perform(request, cancel);
  };
  auto transfer = run_blocking(std::move(blocking), std::move(work));
  co_return co_await std::move(transfer);
}

HttpResult HttpClient::perform(const HttpRequest& request, CancelFlag& cancel) const {
  if (auto bad = check_address(request.url)) return std::unexpected(std::move(*bad));
  const HttpOptions& opts = shared_->options;

  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(TransportError{TransportFailure::Other, "out of memory"});
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> error{};
  Reception reception;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  // Keeps libcurl from using signals for time-outs, which do not go together with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain 3xx reply, so the headers and body are not sent on to the
  // address it names.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reception);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reception);
  if (opts.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent->c_str());
  // The request's own limit replaces the client's. With neither, nothing is set, and libcurl puts
  // no limit on the whole transfer.
  if (auto t = request.timeout ? request.timeout : opts.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t->count()));
  if (auto t = request.connect_timeout ? request.connect_timeout : opts.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->count()));

  bool has_content_type = false;
  SlistPtr header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;  // the list is left as it was
    (void)header_list.release();
    // For a list that already has entries, append returns the same head, so the old pointer was
    // released first; otherwise reset would free the list just extended.
    header_list.reset(head);
    return true;
  };
  bool headers_ok = true;
  for (const auto* list : {&opts.default_headers, &request.headers}) {
    for (const auto& hd : *list) {
      if (equal_ignoring_case(hd.name, "Content-Type")) has_content_type = true;
      headers_ok = headers_ok && add_header(hd.name + ": " + hd.value);
    }
  }
  // Never wait for "100 Continue" before an upload.
  headers_ok = headers_ok && add_header("Expect:");
  // A body without a declared type goes without one (libcurl would call it a form).
  if ((request.body || request.method == "POST") && !has_content_type && request.form.empty())
    headers_ok = headers_ok && add_header("Content-Type:");
  if (!headers_ok)
    return std::unexpected(TransportError{TransportFailure::Other, "out of memory"});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  MimePtr mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const FormPart& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      // The size is given, so data with zero bytes goes through whole; libcurl makes its own copy.
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; with only the method word changed it would wait for one
    // that a HEAD reply does not have.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      // The size must come first: CURLOPT_COPYPOSTFIELDS copies at once and, without it, would
      // stop at the first zero byte. A POST without a body sends length 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Declared after the handle, the header list and the form, and so destroyed before them, which
  // takes the handle out of the multi handle while it still exists.
  Transfer transfer(h);
  std::optional<CURLcode> code = transfer.run(cancel);
  if (!code) return std::unexpected(TransportError{TransportFailure::Cancelled, "cancelled"});

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Status codes play no part: a 404 or 500 that arrived whole is a response too.
  if (*code == CURLE_OK) {
    return HttpResponse{static_cast<int>(status), std::move(reception.headers),
                        std::move(reception.body), true};
  }
  // For example, a 503 cut off after 10 of 100 body bytes keeps its status and headers, while the
  // partial text is dropped; a time-out during the body ends here as well.
  if (reception.head_complete && status >= 200) {
    // The reply was there; only its body broke off.
    return HttpResponse{static_cast<int>(status), std::move(reception.headers), std::string(),
                        false};
  }
  std::string detail = curl_easy_strerror(*code);
  if (error[0] != '\0') detail += std::string(": ") + error.data();
  return std::unexpected(TransportError{failure_of(*code), std::move(detail)});
}

}  // namespace palvorin::service
