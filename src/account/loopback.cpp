/*
 * Receives the result of a browser sign-in on a local port. bind_loopback_listener opens the
 * socket and reports its port; oauth_loopback_listen then takes it over and serves one connection
 * at a time. The first line of a request is checked for the provider's path and the expected
 * state: a mismatch gets a 404 and the wait goes on, a match gets the HTML page and ends it with a
 * grant or a refusal. The time limit, a cancel or a broken listener ends it as a failure.
 */
#include "account/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/brand.hpp"
#include "base/text.hpp"
#include "platform/fatal.hpp"

namespace palvorin::account {

namespace {

constexpr int kBacklog = 128;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// One connection holds the wait for about this long while its head comes in.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr std::size_t kChunk = 1024;
// Tested between receives, so a head can grow to 8191 + 1024 = 9215 bytes before reading stops.
constexpr std::size_t kHeadLimit = 8191;
// Values outside these lengths are not cut but treated as absent.
constexpr std::size_t kShortestGrant = 20;
constexpr std::size_t kLongestGrant = 128;
constexpr std::size_t kLongestWord = 32;

// Browsers may ask for other paths too, such as an icon; the zero length and the close let them
// finish at once.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::string_view kGrantTitle = "Fast fertig";
constexpr std::string_view kGrantText =
    "Du kannst dieses Fenster schließen und zurück zu {} gehen.";
constexpr std::string_view kRefusedTitle = "Nicht angemeldet";
// The first hole takes the provider's name, the second the brand; the values passed to fill must
// keep that order.
constexpr std::string_view kRefusedText =
    "Die Anmeldung mit {} hat nicht geklappt. Du kannst dieses Fenster schließen; in {} steht, "
    "wie es weitergeht.";

// The colours, spacing and radii of the answer page, light and dark.
constexpr std::string_view kColourSheet = R"(/*
 * Colours, spacing and radii of the page the browser shows when a sign-in
 * comes back to the program: light by default, dark with a dark system theme.
 */
:root {
  --space-1: 0.25rem;
  --space-2: 0.5rem;
  --space-3: 0.75rem;
  --space-4: 1rem;
  --space-5: 1.5rem;
  --space-6: 2rem;
  --space-7: 3rem;
  --space-8: 4rem;
  --space-9: 6rem;
  --radius-s: 0.625rem;
  --radius-m: 1.125rem;
  --radius-l: 1.75rem;
  --radius-pill: 999px;
}
:root {
  --ground: #F4EFE7;
  --surface: #FFFFFF;
  --text: #16120E;
  --text-muted: #5B544B;
  --accent: #D4430F;
  --on-accent: #FFFFFF;
  --link: #16120E;
  --line: #D9D1C4;
  --line-strong: #8A8378;
}
@media (prefers-color-scheme: dark) {
  :root {
    --ground: #0E0C0A;
    --surface: #191612;
    --text: #F4EFE7;
    --text-muted: #ABA49A;
    --accent: #FF5B23;
    --on-accent: #0E0C0A;
    --link: #FF7A4B;
    --line: #2E2923;
    --line-strong: #8A8378;
  }
}
/* The same dark colours for a page that asks for them itself. */
:root.dark {
  --ground: #0E0C0A;
  --surface: #191612;
  --text: #F4EFE7;
  --text-muted: #ABA49A;
  --accent: #FF5B23;
  --on-accent: #0E0C0A;
  --link: #FF7A4B;
  --line: #2E2923;
  --line-strong: #8A8378;
}
)";

// `pattern` with each "{}" filled from `values`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // The search moves over the pattern alone, so braces inside a filled-in value are not filled
  // again. Missing values leave their hole empty and surplus ones are ignored: "a{}b{}" with "x"
  // gives "axb".
  std::string out;
  auto value = values.begin();
  std::size_t at = 0;
  for (std::size_t hole; (hole = pattern.find("{}", at)) != std::string_view::npos;) {
    out.append(pattern.substr(at, hole - at));
    if (value != values.end()) out.append(*value++);
    at = hole + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

// A socket that is closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` as far as the peer takes them; a peer that has gone
// raises no signal.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes; the rest goes round again. An interrupted call is
    // repeated, any other failure drops what is left without a report.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The request head as far as it comes within the read limit: until the empty
// line, past 8191 bytes, at the peer's end, or at a failed or timed-out
// receive.
std::string read_head(int fd, const store::Clock& clock) {
  // Two limits work together: the socket's receive time-out ends a silent peer, this deadline one
  // that sends a few bytes at a time.
  const auto deadline = clock.monotonic() + kReadLimit;
  std::string head;
  head.reserve(kChunk);
  char chunk[kChunk];
  for (;;) {
    // The whole head is searched each time because the empty line may be split between two chunks.
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > kHeadLimit) break;
    if (clock.monotonic() >= deadline) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  return head;
}

// The request line: the text up to the first LF, without the LF and a CR
// right before it, with bytes that are no UTF-8 read as U+FFFD.
std::string request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::chars_to_text(base::text_to_chars(line));
}

// The query of a GET of `path` that carries `state`; nothing for any other
// request.
std::optional<std::string_view> matching_query(std::string_view line, std::string_view path,
                                               std::string_view state) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
  std::string_view target = line.substr(space + 1);
  // Drops the HTTP version: "GET /palvorin-google?state=ab&grant=cd HTTP/1.1" leaves the path
  // "/palvorin-google" and the query "state=ab&grant=cd".
  target = target.substr(0, target.find(' '));
  const std::size_t mark = target.find('?');
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (target.substr(0, mark) != path) return std::nullopt;
  // A missing state compares unequal to any text, so it is refused as well. The returned query is
  // a view into line and lives no longer.
  if (query_param(query, "state") != state) return std::nullopt;
  return query;
}

bool usable(std::optional<std::string_view> value, std::size_t shortest, std::size_t longest) {
  return value && value->size() >= shortest && value->size() <= longest && token_chars_ok(*value);
}

// What a matching request says, and the page that answers it.
LoopbackOutcome read_outcome(std::string_view query, SignInProvider provider, std::string& page) {
  const auto grant = query_param(query, "grant");
  if (usable(grant, kShortestGrant, kLongestGrant)) {
    page =
        oauth_answer_page(kGrantTitle, base::swiss_spelling(fill(kGrantText, {base::kBrandName})));
    return Grant{std::string(*grant)};
  }
  const auto word = query_param(query, "fehler");
  // The word from the request goes to the caller only; the page names just the provider and the
  // brand.
  page = oauth_answer_page(
      kRefusedTitle,
      base::swiss_spelling(fill(kRefusedText, {display_name(provider), base::kBrandName})));
  if (usable(word, 1, kLongestWord)) return Refused{std::string(*word)};
  // sign_in_failure_text has no sentence of its own for this word and answers it with the general
  // one.
  return Refused{std::string(path_word(provider))};
}

// None means look again later, Broken that the listener itself failed and the wait must end.
enum class Accepted { Connection, None, Broken };

// One waiting connection, blocking, with a 5 s receive time-out.
std::pair<Accepted, int> accept_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    // The receive time-out below works on a blocking socket only, so the non-blocking flag is
    // taken off.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval limit{static_cast<time_t>(kReadLimit.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {Accepted::Connection, fd};
  }
  // A connection the peer gave up before it was taken, or a signal, is no
  // reason to end the wait.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
      errno == EPROTO)
    return {Accepted::None, -1};
  return {Accepted::Broken, -1};
}

}  // namespace

// Anything but Google counts as Microsoft here and in the three functions below, so a third
// provider needs a branch in each of them.
std::string_view display_name(SignInProvider provider) {
  return provider == SignInProvider::Google ? "Google" : "Microsoft";
}

std::string_view path_word(SignInProvider provider) {
  return provider == SignInProvider::Google ? "google" : "microsoft";
}

std::string_view redirect_path(SignInProvider provider) {
  return provider == SignInProvider::Google ? "/palvorin-google" : "/palvorin-microsoft";
}

std::string_view sign_in_origin(SignInProvider provider) {
  return provider == SignInProvider::Google ? "https://accounts.google.com/"
                                            : "https://login.microsoftonline.com/";
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  // Without this test a self-assignment would close the socket and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LoopbackListener, std::string> bind_loopback_listener() {
  const auto failed = [] { return std::unexpected(base::swiss_spelling(kListenerFailedText)); };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; getsockname below learns which.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0)
    return failed();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sin_family != AF_INET)
    return failed();
  // Ownership passes on only after the last check; each earlier return lets fd close the socket.
  return LoopbackListener(fd.release(), ntohs(bound.sin_port));
}

std::string new_sign_in_state() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) platform::fatal("loopback: the random source failed");
    filled += static_cast<std::size_t>(got);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string state;
  state.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    // High half first: 0xa7 gives "a7", and 16 bytes give 32 digits.
    state.push_back(kDigits[b >> 4]);
    state.push_back(kDigits[b & 0x0f]);
  }
  return state;
}

LoopbackOutcome oauth_loopback_listen(LoopbackListener listener, std::string_view state,
                                      SignInProvider provider, const WaitTiming& timing,
                                      const service::CancelFlag* cancel) {
  // Dropped on every way out, which closes the listener.
  const LoopbackListener owned = std::move(listener);
  // With O_NONBLOCK accept returns at once when nobody waits, which lets the loop look at the
  // deadline and the cancel flag.
  const int flags = ::fcntl(owned.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(owned.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Failed{std::strerror(errno)};

  const auto deadline = timing.clock.monotonic() + timing.limit;
  for (;;) {
    const auto [accepted, raw] = accept_one(owned.fd());
    if (accepted == Accepted::Broken) return Failed{base::swiss_spelling(kSignInUnfinishedText)};
    if (accepted == Accepted::None) {
      // Looked at only when no connection is waiting: a redirect already queued is still served
      // after the limit.
      if (timing.clock.monotonic() >= deadline) return Failed{std::string(kSignInTooLongText)};
      if (cancel != nullptr && cancel->cancelled())
        return Failed{base::swiss_spelling(kSignInUnfinishedText)};
      timing.sleeper.sleep_for(kPollInterval);
      continue;
    }
    const Fd connection(raw);
    // Kept in a named string because query points into it until read_outcome has copied the
    // values.
    const std::string line = request_line(read_head(connection.get(), timing.clock));
    const auto query = matching_query(line, redirect_path(provider), state);
    if (!query) {
      send_all(connection.get(), kNotFound);
      continue;
    }
    std::string page;
    LoopbackOutcome outcome = read_outcome(*query, provider, page);
    // The page goes out before the return closes the connection, and a browser that has gone does
    // not change the outcome.
    send_all(connection.get(), page);
    return outcome;
  }
}

// Gives the first match, with its percent-encoding left as it is: in "a=1&state=xy" the name state
// gives "xy". "state=" gives an empty view, a bare "state" counts as absent.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// An empty text passes; usable refuses it through its shortest length.
bool token_chars_ok(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Title and text go into the HTML unescaped, so callers must pass text that needs no escaping.
std::string oauth_answer_page(std::string_view title, std::string_view text) {
  std::string body;
  body.append(R"(<!doctype html><html lang="de"><head><meta charset="utf-8"><title>)");
  body.append(title);
  body.append("</title><style>");
  body.append(kColourSheet);
  body.append(
      ":root{color-scheme:light dark}body{font:16px/1.5 "
      "-apple-system,system-ui,sans-serif;background:var(--ground);color:var(--text);display:"
      "flex;min-height:100vh;align-items:center;justify-content:center;margin:0}main{background:"
      "var(--surface);border:1px solid "
      "var(--line);border-radius:20px;padding:32px;max-width:420px;margin:16px}</style></"
      "head><body>"
      "<main><h1>");
  body.append(title);
  body.append("</h1><p>");
  body.append(text);
  body.append("</p></main></body></html>");

  std::string response =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: ";
  // The length is counted in bytes and taken from the finished body, which is why the body is
  // built first.
  response.append(std::to_string(body.size()));
  response.append(
      "\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Connection: close\r\n"
      "\r\n");
  response.append(body);
  return response;
}

// Words are compared exactly, case included: "Kalender" would fall through to the general
// sentence.
std::string sign_in_failure_text(SignInProvider provider, std::string_view word) {
  if (word == "kalender")
    return "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den Kalender "
           "erlauben.";
  if (word == "unbestaetigt")
    return fill(
        "Deine E-Mail-Adresse ist bei {} nicht bestätigt. Melde dich mit dem Code per E-Mail an.",
        {display_name(provider)});
  if (word == "abgebrochen") return fill("Anmeldung mit {} abgebrochen.", {display_name(provider)});
  return fill("Die Anmeldung mit {} hat nicht geklappt. Bitte nochmal.", {display_name(provider)});
}

}  // namespace palvorin::account
