/*
 * Checks the HTTP client over real loopback connections: headers, bodies, multipart forms,
 * redirects, time-outs, cancelling and shared use. Most tests script a reply on the fake service,
 * run the send coroutine on the runtime and compare both the reply and the request the service
 * logged. Transport failures come back as values with a kind, so the tests look at that kind
 * instead of catching exceptions. The fixture owns the service and the runtime, while clients are
 * built in the tests because their options differ.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_service.hpp"
#include "service/http.hpp"
#include "service/runtime.hpp"

namespace palvorin::service {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;

// A TCP socket bound to an ephemeral port on 127.0.0.1, and that port.
std::pair<int, int> bound_loopback_socket() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialisation, which lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {-1, 0};
  // bind does not write the chosen port back into addr, so it has to be asked for. len goes in as
  // the size of the buffer and comes out as the size used.
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  return {sock, ntohs(addr.sin_port)};
}

class HttpTest : public ::testing::Test {
 protected:
  HttpClient client(HttpOptions options = {}) {
    auto built = HttpClient::build(std::move(options));
    EXPECT_TRUE(built) << built.error();
    return *built;
  }
  // There are two layers of result: the outer one is empty when the task ended without a value,
  // the inner one is the reply or the transport error. An empty outer layer fails the test and is
  // turned into an error of kind Other, so callers handle one type.
  HttpResult send(const HttpClient& http, HttpRequest request) {
    auto result = rt.block_on(http.send(std::move(request), rt.blocking_executor()));
    EXPECT_TRUE(result);
    return result ? *result : std::unexpected(TransportError{TransportFailure::Other, "lost"});
  }
  std::string url(const std::string& path) const { return fake.base_url() + path; }

  FakeService fake;
  // Declared after the fake service and therefore destroyed before it.
  Runtime rt{2, 16};
};

TEST_F(HttpTest, SendsDefaultAndOwnHeadersAndReadsTheReply) {
  fake.script("POST", "/v1/echo",
              {Reply{201, {{"X-Reply", "yes"}}, R"({"ok":true})", "application/json"}});
  HttpOptions options;
  options.default_headers = {{"x-brand", "orlenta"}};
  options.user_agent = "Agent/1.0";
  auto http = client(options);

  HttpRequest req{.method = "POST", .url = url("/v1/echo")};
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer a.b"}};
  req.body = R"({"a":1})";
  auto reply = send(http, req);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The service sent "X-Reply", so this lookup also shows that header names match without regard
  // to case.
  EXPECT_EQ(reply->header("x-reply"), "yes");
  EXPECT_TRUE(reply->body_complete);

  auto logged = fake.requests().at(0);
  EXPECT_EQ(logged.header("x-brand"), "orlenta");
  EXPECT_EQ(logged.header("User-Agent"), "Agent/1.0");
  EXPECT_EQ(logged.header("Authorization"), "Bearer a.b");
  EXPECT_EQ(logged.header("Content-Type"), "application/json");
  // An Expect header would make the client wait for a go-ahead before it sends the body.
  EXPECT_EQ(logged.header("Expect"), std::nullopt);
  EXPECT_EQ(logged.body, R"({"a":1})");
}

TEST_F(HttpTest, PostWithoutBodyAndClientWithoutUserAgent) {
  fake.script("POST", "/v1/install", {Reply::status_only(204)});
  auto reply = send(client(), HttpRequest{.method = "POST", .url = url("/v1/install")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");
  auto logged = fake.requests().at(0);
  EXPECT_EQ(logged.method, "POST");
  // A POST without a body must still state its length as 0, while no Content-Type may be made up
  // for it.
  EXPECT_EQ(logged.header("Content-Length"), "0");
  EXPECT_EQ(logged.header("Content-Type"), std::nullopt);
  EXPECT_EQ(logged.header("User-Agent"), std::nullopt);
  EXPECT_EQ(logged.header("x-brand"), std::nullopt);
}

// The fake service's server never reads the body of a GET, so the raw bytes
// are caught on a socket of our own: one request, answered with 204.
TEST_F(HttpTest, GetWithABodySendsTheBody) {
  const auto [sock, port] = bound_loopback_socket();
  // Listening starts before the thread does, so a connection made before accept runs waits in the
  // queue instead of being refused.
  ASSERT_EQ(::listen(sock, 1), 0);
  const std::string body = R"({"q":"Zürich"})";
  std::string raw;
  // The thread writes `raw` without a lock. The test may read it only after the join.
  std::thread peer([&] {
    int conn = ::accept(sock, nullptr, nullptr);
    char buf[4096];
    // Until the head has ended and as many bytes as the body has followed.
    while (raw.find("\r\n\r\n") == std::string::npos ||
           raw.size() < raw.find("\r\n\r\n") + 4 + body.size()) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      // End of stream or an error leaves the loop, so a client that sends too little makes the
      // checks below fail instead of blocking the thread.
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  HttpRequest req{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x"};
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  // The time-out bounds the wait for the peer's answer, so a request that gets none comes back as
  // an error.
  auto reply = send(client(HttpOptions{.timeout = 5s}), req);
  peer.join();
  ::close(sock);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->status, 204);
  EXPECT_TRUE(raw.starts_with("GET /v1/x HTTP/1.1\r\n")) << raw;
  // The length counts bytes, not characters: the body has 14 characters, but ü takes two bytes in
  // UTF-8, which makes 15.
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << raw;
  // The body must follow the blank line directly, with nothing after it.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw;
}

TEST_F(HttpTest, RedirectIsAReplyNotFollowed) {
  fake.script("GET", "/v1/old", {Reply{302, {{"Location", "/v1/new"}}, "", ""}});
  // The target is scripted as well, so a client that followed the redirect would return 200 and
  // raise the count to 1.
  fake.script("GET", "/v1/new", {Reply::json(200, "{}")});
  auto reply = send(client(), HttpRequest{.url = url("/v1/old")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(fake.count("GET", "/v1/new"), 0u);
}

TEST_F(HttpTest, AddressesThatCannotBeSentAreValues) {
  // A port that nobody listens on: bound, then closed again.
  const auto [sock, port] = bound_loopback_socket();
  ASSERT_GE(sock, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(port);
  ::close(sock);

  // The first seven addresses are turned down for their form. The third one names the port of the
  // running service, so the missing scheme is its one defect. The last two are well formed and
  // fail later, on connecting and on name lookup; the top-level name "invalid" is reserved and
  // does not resolve.
  const std::pair<std::string, TransportFailure> cases[] = {
      {"", TransportFailure::InvalidAddress},
      {"/v1/me", TransportFailure::InvalidAddress},
      {"127.0.0.1:" + std::to_string(fake.port()) + "/v1/me", TransportFailure::InvalidAddress},
      {"ftp://127.0.0.1/v1/me", TransportFailure::InvalidAddress},
      {"file:///etc/passwd", TransportFailure::InvalidAddress},
      {"https://", TransportFailure::InvalidAddress},
      {"http://exa mple.test/", TransportFailure::InvalidAddress},
      {closed + "/v1/me", TransportFailure::Refused},
      {"http://name.invalid/v1/me", TransportFailure::NameNotResolved},
  };
  // One client serves the whole table, so a failed request must leave it usable for the next.
  auto http = client();
  for (const auto& [address, kind] : cases) {
    auto reply = send(http, HttpRequest{.url = address});
    ASSERT_FALSE(reply) << address;
    EXPECT_EQ(reply.error().kind, kind) << address << ": " << reply.error().detail;
  }
}

TEST_F(HttpTest, WholeRequestTimeOutPerClientAndPerRequest) {
  // The reply comes after 400 ms, between the short limit of 100 ms and the long ones of 5 s and
  // 10 s. The effective limit alone decides how a row ends.
  fake.script("GET", "/slow", {Reply::json(200, "{}").delayed(400ms)});
  struct Case {
    std::optional<std::chrono::milliseconds> client, request;
    bool times_out;
  };
  const Case cases[] = {
      {100ms, std::nullopt, true},
      {10s, 100ms, true},
      {100ms, 5s, false},  // the request's own time-out replaces the client's
  };
  for (const auto& c : cases) {
    auto http = client(HttpOptions{.timeout = c.client});
    const auto start = std::chrono::steady_clock::now();
    auto reply = send(http, HttpRequest{.url = url("/slow"), .timeout = c.request});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.times_out) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, TransportFailure::TimedOut);
      // Ending before the reply was due shows that the client gave up by itself.
      EXPECT_LT(took, 400ms);
    } else {
      ASSERT_TRUE(reply) << reply.error().detail;
      EXPECT_EQ(reply->status, 200);
    }
  }
}

TEST_F(HttpTest, CancellingTheTaskAbortsAHeldRequest) {
  // This reply is not released in the test, so the request can end early only by being cancelled.
  fake.script("GET", "/held", {Reply::json(200, "{}").held()});
  auto http = client();
  auto task = rt.spawn(http.send(HttpRequest{.url = url("/held")}, rt.blocking_executor()));
  // Cancelling before the request has reached the service would test a task that is still
  // starting, not a transfer under way.
  ASSERT_TRUE(fake.wait_for_count("GET", "/held", 1));
  const auto start = std::chrono::steady_clock::now();
  task.cancel();
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // not the 1 s poll interval
  auto result = task.get();
  // The cancelled task still delivers a value. The abort shows up as an error of kind Cancelled
  // inside the result, not as an empty outer layer.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, TransportFailure::Cancelled);
}

TEST_F(HttpTest, MultipartPartsInOrderWithoutExpect) {
  fake.script("POST", "/v1/dictate", {Reply::json(200, "{}")});
  std::string audio(300'000, '\0');
  // As 7 and 256 have no common factor, i * 7 runs through each of the 256 byte values before it
  // repeats. NUL, quotes and line breaks thus occur in the audio.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  // A line break followed by two dashes is how a boundary line begins, so a parser or writer that
  // mistakes it for one would cut the audio short.
  audio.replace(1000, 4, "\r\n--");
  HttpRequest req{.method = "POST", .url = url("/v1/dictate")};
  req.form = {{"audio", audio, "audio.wav", "audio/wav"},
              {"language", "de", std::nullopt, std::nullopt},
              {"words", R"(["Zürich"])", std::nullopt, std::nullopt},
              {"batch", "0", std::nullopt, std::nullopt}};
  // The request is passed as a copy, so req.form is still intact for the comparison below.
  auto reply = send(client(), req);
  ASSERT_TRUE(reply) << reply.error().detail;

  auto logged = fake.requests().at(0);
  EXPECT_EQ(logged.header("Expect"), std::nullopt);
  EXPECT_TRUE(logged.header("Content-Type").value_or("").starts_with("multipart/form-data"));
  auto parts = fakes::multipart_parts(logged);
  ASSERT_TRUE(parts);
  // Stops here on a wrong count, because the loop below indexes four parts.
  ASSERT_EQ(parts->size(), 4u);
  const char* names[] = {"audio", "language", "words", "batch"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*parts)[i].name, names[i]);
    EXPECT_EQ((*parts)[i].data, req.form[i].data) << names[i];
    EXPECT_EQ((*parts)[i].file_name, req.form[i].file_name) << names[i];
    EXPECT_EQ((*parts)[i].content_type, req.form[i].content_type) << names[i];
  }
}

TEST_F(HttpTest, ConcurrentRequestsShareOneClient) {
  // The delay keeps each request open for a while, so that the ten can overlap on the one client.
  fake.script("GET", "/v1/me", {Reply::json(200, "{}").delayed(50ms)});
  auto http = client();
  std::vector<TaskHandle<HttpResult>> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back(rt.spawn(http.send(HttpRequest{.url = url("/v1/me")}, rt.blocking_executor())));
  for (auto& t : tasks) {
    auto r = t.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, 200);
  }
  EXPECT_EQ(fake.count("GET", "/v1/me"), 10u);
}

}  // namespace
}  // namespace palvorin::service
