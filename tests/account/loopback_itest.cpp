// The listener with real sockets: raw clients that send what browsers and
// stray programs send, and curl for the page.
#include "account/loopback.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "loopback_client.hpp"
#include "test_support/process.hpp"

namespace palvorin::account {
namespace {

using namespace std::chrono_literals;

// Exactly twenty characters long: the cases further down drop its first character to get nineteen,
// which is refused, so the length matters and not only the alphabet.
constexpr const char* kGrant20 = "abcdefghijABCDEFGHIJ";

// Runs the wait on a thread of its own while the test's thread plays the browser. Each start() is
// paired with one outcome(), since taking the result empties the future. `waiting` is declared
// last and so destroyed first; a future from std::async blocks there until its task ends, which
// keeps clock, sleeper and state alive for as long as the task uses them.
struct Loopback : ::testing::Test {
  store::SystemClock clock;
  store::SystemSleeper sleeper;
  std::string state = new_sign_in_state();
  std::uint16_t port = 0;
  std::future<LoopbackOutcome> waiting;

  void start(SignInProvider provider = SignInProvider::Google) {
    auto listener = bind_loopback_listener();
    ASSERT_TRUE(listener) << listener.error();
    // Read before the next statement moves the listener into the task; afterwards the fixture no
    // longer has it to ask.
    port = listener->port();
    waiting = std::async(std::launch::async, [this, provider, l = std::move(*listener)]() mutable {
      return oauth_loopback_listen(std::move(l), state, provider, WaitTiming{clock, sleeper, 60s});
    });
  }
  // Costs up to 100 ms when the wait goes on. std::launch::async rules out a deferred task, so a
  // timeout can only mean that the listener has not returned yet.
  bool still_waiting() { return waiting.wait_for(100ms) == std::future_status::timeout; }
  // After 30 s it gives a Failed that matches no expected outcome, so a stuck wait shows up as a
  // failed comparison and get() is not left blocking.
  LoopbackOutcome outcome() {
    if (waiting.wait_for(30s) != std::future_status::ready) return Failed{"still waiting"};
    return waiting.get();
  }
  // `rest` follows the state directly, so it must be empty or begin with "&".
  std::string redirect(std::string_view path, const std::string& rest) {
    return std::string(path) + "?state=" + state + rest;
  }
};

TEST_F(Loopback, BindsALoopbackPortThatProgramsStartedLaterDoNotInherit) {
  auto first = bind_loopback_listener();
  auto second = bind_loopback_listener();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), 0);
  // Both listeners are open at the same time, so the system cannot have given them the same port.
  EXPECT_NE(first->port(), second->port());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(first->fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), first->port());
  EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Loopback, OtherRequestsGet404AndTheWaitGoesOnUntilTheRedirect) {
  start();
  std::string encoded = state;
  // Percent-encodes the first character of the state. For 'a', which is 97, 97 / 16 gives 6 and 97
  // % 16 gives 1, hence "%61". A reader that decoded the query would find the right state, so the
  // 404 below shows that the raw text is compared.
  encoded.replace(
      0, 1,
      "%" + std::to_string(static_cast<int>(state[0]) / 16) + "0123456789ABCDEF"[state[0] % 16]);
  const std::string grant = std::string("&grant=") + kGrant20;
  // Near misses of the good redirect: wrong method or its case, no space after it, another
  // provider's path, a state one character short, missing, encoded or preceded by a wrong one.
  // Most carry a valid grant, so the refusal cannot come from the grant. The last sends no byte
  // and just ends its side.
  const std::vector<std::string> others = {
      get_request("/favicon.ico"),
      "HEAD " + redirect("/palvorin-google", grant) + " HTTP/1.1\r\n\r\n",
      "POST " + redirect("/palvorin-google", grant) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "get " + redirect("/palvorin-google", grant) + " HTTP/1.1\r\n\r\n",
      "GET" + redirect("/palvorin-google", grant) + "\r\n\r\n",
      get_request(redirect("/palvorin-microsoft", grant)),
      get_request(redirect("/PALVORIN-google", grant)),
      get_request(redirect("/palvorin-google/", grant)),
      get_request("/palvorin-google?state=" + state.substr(1) + grant),
      get_request("/palvorin-google?grant=" + std::string(kGrant20)),
      get_request("/palvorin-google?state=0&state=" + state + grant),
      get_request("/palvorin-google?state=" + encoded + grant),
      get_request("/palvorin-google?STATE=" + state + grant),
      "",
  };
  for (const auto& request : others) {
    EXPECT_EQ(exchange(port, {request}), kNotFoundAnswer) << request;
    // Checked after each request, because a 404 alone would not show that the listener kept on
    // waiting. The fourteen looks take about 1.4 s, far below the 60 s limit of start().
    EXPECT_TRUE(still_waiting()) << request;
  }

  // With -i curl prints the headers too, so its output can be compared with the whole response.
  // The extra "&x=1" must not disturb the grant, and curl's own limit of 20 s ends before the 30 s
  // wait for the process.
  testing::ChildProcess curl(
      "/usr/bin/curl",
      {"-s", "-i", "--max-time", "20",
       "http://127.0.0.1:" + std::to_string(port) + redirect("/palvorin-google", grant + "&x=1")},
      {});
  ASSERT_EQ(curl.wait(30s), 0) << curl.err();
  EXPECT_EQ(outcome(), LoopbackOutcome(Grant{kGrant20}));
  EXPECT_EQ(curl.out(),
            oauth_answer_page("Fast fertig",
                              "Du kannst dieses Fenster schliessen und zurück zu Orlenta gehen."));
  EXPECT_EQ(connect_loopback(port), -1) << "the listener is closed";
}

TEST_F(Loopback, TheGrantOrElseTheWordDecides) {
  // 64 + 63 + 1 = 128 characters, the longest grant accepted here; one more "x" makes 129 and is
  // refused. The word below has the same kind of edge at 32 and 33.
  const std::string g128 = std::string(64, 'a') + std::string(63, '-') + "_";
  const std::string w32(32, 'w');
  const auto G = SignInProvider::Google;
  const auto M = SignInProvider::Microsoft;
  // A valid grant wins even when an error word stands before it. Without one, a well-formed word
  // is the reason, and failing that the provider's own name. Only the first grant counts: "x"
  // followed by a good one is still refused.
  const struct {
    SignInProvider provider;
    std::string rest;
    LoopbackOutcome outcome;
  } cases[] = {
      {G, std::string("&grant=") + kGrant20, Grant{kGrant20}},
      {G, "&grant=" + g128, Grant{g128}},
      {G, "&grant=" + g128 + "x", Refused{"google"}},
      {G, std::string("&grant=") + (kGrant20 + 1), Refused{"google"}},
      {G, "&grant=abcdefghij.ABCDEFGHIJ", Refused{"google"}},
      {G, "&grant=abcdefghij%2DABCDEFGHIJ", Refused{"google"}},
      {G, "&grant=short&fehler=unbestaetigt", Refused{"unbestaetigt"}},
      {G, std::string("&fehler=abgebrochen&grant=") + kGrant20, Grant{kGrant20}},
      {G, std::string("&grant=x&grant=") + kGrant20, Refused{"google"}},
      {G, "", Refused{"google"}},
      {M, "&fehler=abgebrochen", Refused{"abgebrochen"}},
      {M, "&fehler=" + w32, Refused{w32}},
      {M, "&fehler=" + w32 + "w", Refused{"microsoft"}},
      {M, "&fehler=", Refused{"microsoft"}},
      {M, "&fehler=ab.gebrochen", Refused{"microsoft"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    // A new listener and port for every case; the outcome() of the case before has already emptied
    // the future that is assigned here.
    start(c.provider);
    const std::string answer =
        exchange(port, {get_request(redirect(redirect_path(c.provider), c.rest))});
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const bool granted = std::holds_alternative<Grant>(c.outcome);
    EXPECT_NE(
        answer.find(granted ? "<title>Fast fertig</title>" : "<title>Nicht angemeldet</title>"),
        std::string::npos);
    if (!granted) {
      EXPECT_NE(answer.find("<p>Die Anmeldung mit " + std::string(display_name(c.provider)) +
                            " hat nicht geklappt. Du kannst dieses Fenster schliessen; in Orlenta "
                            "steht, wie es weitergeht.</p>"),
                std::string::npos);
    }
  }
}

TEST_F(Loopback, SlowSilentAndLongRequestsAreJudgedByTheirFirstLine) {
  start();
  // Sends nothing: answered when the 5 s of reading are up.
  const int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(silent), kNotFoundAnswer);
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(silent);
  // Brackets the 5 s of reading: an answer before 4.5 s would mean that the listener gave up
  // early, one after 9 s that silence can hold it up.
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 9s);
  EXPECT_TRUE(still_waiting());

  // A head of more than 8192 bytes that never ends is read no further.
  const int endless = connect_loopback(port);
  ASSERT_GE(endless, 0);
  // The padding alone exceeds 8192 bytes and no blank line follows. The client also keeps its side
  // open, so neither the end of the head nor the end of the stream can finish the reading.
  const std::string head = "GET " +
                           redirect("/palvorin-google", std::string("&grant=") + kGrant20) +
                           " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p');
  ASSERT_EQ(::send(endless, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  // Three seconds is less than the 5 s of reading, so being ready by then shows that the size
  // ended it and not the time.
  EXPECT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(outcome(), LoopbackOutcome(Grant{kGrant20}));
  ::close(endless);

  // The request line in several packets.
  start();
  // The cuts fall inside the method, the path and the state, so a listener that judged a single
  // packet would miss the redirect. Five pauses of 60 ms add up to 300 ms, well within the reading
  // time.
  const std::string answer =
      exchange(port,
               {"GE", "T /palvorin-goo", "gle?state=" + state.substr(0, 9),
                state.substr(9) + "&grant=" + kGrant20, " HTTP/1.1\r\n", "Host: x\r\n\r\n"},
               60ms);
  EXPECT_EQ(outcome(), LoopbackOutcome(Grant{kGrant20}));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST_F(Loopback, TheDeadlineEndsTheWaitAndFreesThePort) {
  // Time passes only on this clock, so the ten minutes of waiting below take no real ones.
  store::ManualClock manual;
  store::ManualSleeper manual_sleeper(manual);
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  const std::uint16_t bound = listener->port();
  const auto began = manual.monotonic();
  // No limit is given in WaitTiming, so this measures its default: at least 600 s and less than
  // one second over.
  EXPECT_EQ(oauth_loopback_listen(std::move(*listener), state, SignInProvider::Google,
                                  WaitTiming{manual, manual_sleeper}),
            LoopbackOutcome(Failed{"Die Anmeldung hat zu lange gedauert. Bitte nochmal."}));
  EXPECT_GE(manual.monotonic() - began, 600s);
  EXPECT_LT(manual.monotonic() - began, 601s);

  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bound);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without SO_REUSEADDR succeeds only once the listener's socket is gone; no client had
  // connected, so no old connection lingers on the port either.
  EXPECT_EQ(::bind(again, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(again);

  // A wait whose task was cancelled ends at its next look.
  listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  service::CancelFlag cancelled;
  cancelled.cancel();
  // The real clock is used with the default limit, so a wait that ignored the flag would hold the
  // test for minutes. The text also differs from the deadline's, which tells the two endings
  // apart.
  EXPECT_EQ(oauth_loopback_listen(std::move(*listener), state, SignInProvider::Google,
                                  WaitTiming{clock, sleeper}, &cancelled),
            LoopbackOutcome(Failed{"Anmeldung liess sich nicht abschliessen. Bitte nochmal."}));
}

}  // namespace
}  // namespace palvorin::account
