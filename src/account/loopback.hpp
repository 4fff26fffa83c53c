// The program's end of a browser consent: a one-shot HTTP listener on
// 127.0.0.1 that waits for the user's browser to come back from the provider
// (through the maker's service) with a one-time grant or an outcome word, the
// random state that ties the return to the flow that started it, and the
// small German page the browser is answered with.
//
// Every flow binds its own listener and state; several waits may run side by
// side. A wait blocks its thread for up to ten minutes and belongs on the
// runtime's pool for blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/runtime.hpp"
#include "store/clock.hpp"

namespace palvorin::account {

enum class SignInProvider { Google, Microsoft };

// "Google", "Microsoft": for messages and the answer page.
std::string_view display_name(SignInProvider provider);
// "google", "microsoft": for service paths, and the outcome word of a return
// that carried none that can be used.
std::string_view path_word(SignInProvider provider);
// The one path the listener accepts for the provider.
std::string_view redirect_path(SignInProvider provider);
// The only address prefix a sign-in or consent page of the provider may
// have; compared byte for byte.
std::string_view sign_in_origin(SignInProvider provider);

inline constexpr std::string_view kListenerFailedText = "Anmeldung ließ sich nicht starten.";
inline constexpr std::string_view kSignInTooLongText =
    "Die Anmeldung hat zu lange gedauert. Bitte nochmal.";
inline constexpr std::string_view kSignInUnfinishedText =
    "Anmeldung ließ sich nicht abschließen. Bitte nochmal.";

// A listening socket on 127.0.0.1 with the port the system chose. Owned by
// one flow, then by the wait it is handed to; closed when dropped.
class LoopbackListener {
 public:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds 127.0.0.1 with port 0 and listens (backlog 128). The socket is not
// inherited by programs this one starts. A failure gives the German message.
std::expected<LoopbackListener, std::string> bind_loopback_listener();

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string new_sign_in_state();

struct Grant {
  std::string grant;
  bool operator==(const Grant&) const = default;
};
struct Refused {
  std::string word;
  bool operator==(const Refused&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using LoopbackOutcome = std::variant<Grant, Refused, Failed>;

// How long a wait lasts and how it tells time: the program waits ten minutes
// by Core's clock; tests give shorter waits or a manual clock.
struct WaitTiming {
  const store::Clock& clock;
  store::Sleeper& sleeper;
  std::chrono::milliseconds limit{600000};
};

// Waits for the one request with the provider's redirect path and `state`,
// answers it with the page and returns the grant or the outcome word. Other
// requests are answered 404 and the wait goes on. Ends with Failed when the
// limit passes with no connection waiting, when accepting fails, or when
// `cancel` is set (the task that awaits it was cancelled). Closes the
// listener before it returns, whatever the outcome.
LoopbackOutcome oauth_loopback_listen(LoopbackListener listener, std::string_view state,
                                      SignInProvider provider, const WaitTiming& timing,
                                      const service::CancelFlag* cancel = nullptr);

// The value of the first parameter of that exact name ("a=1&b=2"); parts
// without "=" are skipped. Nothing is decoded.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);

// Every character an ASCII letter, an ASCII digit, "-" or "_".
bool token_chars_ok(std::string_view text);

// The complete HTTP response with the small German page (status line,
// headers, body); title and text go in as they are.
std::string oauth_answer_page(std::string_view title, std::string_view text);

// The message for a refused return, by its outcome word.
std::string sign_in_failure_text(SignInProvider provider, std::string_view word);

}  // namespace palvorin::account
