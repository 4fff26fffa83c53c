/*
 * Checks how an API call gets its installation token, sends it, renews it after a 401 and keeps it
 * in the store, all against a scripted fake service. A test scripts replies by method and path,
 * stores a record or leaves the store empty, runs api_request or send_authorized, then compares
 * the result, the request log and the stored record. Scripting a path again replaces its replies,
 * and the last reply repeats for further requests. The log grows through a test, so loops that
 * count requests compare with values taken before the call.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "service/errors.hpp"
#include "service/token.hpp"
#include "service_fixture.hpp"

namespace palvorin::service {
namespace {

using fakes::Reply;
using nlohmann::json;
using records::Install;

class TokenTest : public ServiceTest {
 protected:
  ApiResult<json> get(const std::string& path) { return run(api_request(client, entry, "GET", path)); }

  // A call with the relogin check, as the processing calls make it.
  ApiResult<AuthorizedReply> checked(const std::string& path) {
    RequestMaker make = [url = client.base_url() + path] { return HttpRequest{.url = url}; };
    return run(send_authorized(client, entry, std::move(make), std::string(kNoSwissConnection), ReloginCheck::On));
  }

  // Lists the Authorization values in log order. A request without the header appears as (none),
  // so the size of the list still equals the number of requests to that path.
  std::vector<std::string> authorizations(const std::string& path) const {
    std::vector<std::string> values;
    for (const auto& r : fake.requests())
      if (r.path == path) values.push_back(r.header("Authorization").value_or("(none)"));
    return values;
  }
};

TEST_F(TokenTest, FirstCallRegistersOnceAndSendsTheCredentialsWithBrandAndAgent) {
  script_install("inst-1");
  fake.script("GET", "/v1/account", {Reply::json(200, R"({"a":1})")});
  fake.script("POST", "/v1/echo", {Reply::json(200, "[]")});

  auto first = get("/v1/account");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, json::parse(R"({"a":1})"));
  auto second = run(api_request(client, entry, "POST", "/v1/echo", json{{"b", {1, 2}}, {"a", "ß"}}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, json::array());

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method + " " + log[0].path, "POST /v1/install");
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[0].body, "");
  // The bearer value is the install id, a dot and the token: inst-1 and tok-inst-1 give
  // inst-1.tok-inst-1.
  EXPECT_EQ(log[1].header("Authorization"), "Bearer inst-1.tok-inst-1");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer inst-1.tok-inst-1");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json");
  // nlohmann::json keeps object keys sorted, so b, given first, comes out after a, and ß travels
  // as plain UTF-8 instead of an escape.
  EXPECT_EQ(log[2].body, R"({"a":"ß","b":[1,2]})");
  for (const auto& r : log) {
    EXPECT_EQ(r.header("x-brand"), "orlenta") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "Palvorin-Ruzazuv/1.3.10") << r.path;
  }
  EXPECT_EQ(stored(), install("inst-1"));
}

TEST_F(TokenTest, StoredRecordIsUsedOnlyForItsOwnBaseAddress) {
  script_install("new");
  fake.script("GET", "/v1/account", {Reply::json(200, "{}")});

  store(install("mine", "anna@example.ch"));
  ASSERT_TRUE(get("/v1/account"));
  EXPECT_EQ(fake.count("POST", "/v1/install"), 0u);
  EXPECT_EQ(authorizations("/v1/account").back(), "Bearer mine.tok-mine");

  // Registered with another address: replaced, its sign-in gone, no relogin mark.
  Install other = install("other", "anna@example.ch");
  // One trailing slash makes the record foreign: the stored address has to equal the client's base
  // address exactly.
  other.server = client.base_url() + "/";
  store(other);
  ASSERT_TRUE(get("/v1/account"));
  EXPECT_EQ(fake.count("POST", "/v1/install"), 1u);
  EXPECT_EQ(authorizations("/v1/account").back(), "Bearer new.tok-new");
  // Replacing a record from another address drops anna's sign-in for good, unlike renewal after a
  // 401, which turns it into a relogin mark.
  EXPECT_EQ(stored(), install("new"));
}

TEST_F(TokenTest, TenConcurrentCallsMakeOneRegistration) {
  // The held reply keeps the first registration open until release(), which gives the other nine
  // calls time to queue behind it.
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"one","token":"t"})").held()});
  fake.script("GET", "/v1/account", {Reply::json(200, "{}")});

  std::vector<TaskHandle<ApiResult<json>>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(rt.spawn(api_request(client, entry, "GET", "/v1/account")));
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/install", 1));
  // The registering task holds the lock; the nine others wait for it.
  ASSERT_TRUE(eventually([&] { return client.install_lock().waiting() == 9; }));
  // Released only once all nine are waiting. Each must then look at the store again after getting
  // the lock, or it would register a second time.
  fake.release();

  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result && *result);
  }
  EXPECT_EQ(fake.count("POST", "/v1/install"), 1u);
  auto used = authorizations("/v1/account");
  EXPECT_EQ(used.size(), 10u);
  EXPECT_EQ(std::set<std::string>(used.begin(), used.end()), std::set<std::string>{"Bearer one.t"});
}

TEST_F(TokenTest, RefusedTokenIsRenewedOnceAndTheLostSignInRemembered) {
  struct Case {
    const char* name;
    Install refused;
    // The relogin mark expected on the new record: the refused record's sign-in if it had one,
    // otherwise the mark it already carried. With anna signed in and ben pending, anna wins.
    Text relogin_after;
  };
  const Case cases[] = {
      {"signed in", install("old", "anna@example.ch"), "anna@example.ch"},
      {"relogin already pending", install("old", std::nullopt, "ben@example.ch"), "ben@example.ch"},
      {"signed in with a pending relogin", install("old", "anna@example.ch", "ben@example.ch"), "anna@example.ch"},
      {"not signed in", install("old"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.refused);
    script_install("new");
    fake.script("GET", "/v1/x", {Reply::json(401, R"({"message":"abgelaufen"})"), Reply::json(200, R"({"ok":1})")});
    const auto before = fake.requests().size();

    auto result = get("/v1/x");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, json::parse(R"({"ok":1})"));
    auto log = fake.requests();
    ASSERT_EQ(log.size() - before, 3u);
    EXPECT_EQ(log[before].header("Authorization"), "Bearer old.tok-old");
    EXPECT_EQ(log[before + 1].path, "/v1/install");
    EXPECT_EQ(log[before + 2].header("Authorization"), "Bearer new.tok-new");
    EXPECT_EQ(stored(), install("new", std::nullopt, c.relogin_after));
  }
}

TEST_F(TokenTest, SecondRefusalIsRejectedAfterExactlyTwoRequests) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"message":"Gerät gesperrt."})", "Gerät gesperrt."},
      {"", "Ridorur-Izazid gerade nicht erreichbar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    store(install("old"));
    script_install("new");
    fake.script("GET", "/v1/x", {Reply::json(401, c.body)});
    const auto gets = fake.count("GET", "/v1/x");
    const auto installs = fake.count("POST", "/v1/install");

    auto result = get("/v1/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiError::rejected(c.text));
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(fake.count("GET", "/v1/x") - gets, 2u);
    EXPECT_EQ(fake.count("POST", "/v1/install") - installs, 1u);
    // The new registration stays stored although the service refused it too; the call gives up
    // without a third try.
    EXPECT_EQ(stored(), install("new"));
  }
}

TEST_F(TokenTest, RenewalTakesANewerRecordStoredMeanwhile) {
  store(install("old", "anna@example.ch"));
  script_install("never");
  fake.script("GET", "/v1/x", {Reply::json(401, "{}").held(), Reply::json(200, "{}")});

  auto call = rt.spawn(api_request(client, entry, "GET", "/v1/x"));
  ASSERT_TRUE(fake.wait_for_count("GET", "/v1/x", 1));
  // Must fall between the arrival of the first GET and release(). Earlier, the call would send
  // newer at once; later, renewal would find old still stored and register.
  store(install("newer", "anna@example.ch"));
  fake.release();
  auto result = call.get();
  ASSERT_TRUE(result && *result);

  // Renewal finds a record other than the refused one and tries that, so the sign-in survives and
  // no registration is spent.
  EXPECT_EQ(fake.count("POST", "/v1/install"), 0u);
  EXPECT_EQ(authorizations("/v1/x"), (std::vector<std::string>{"Bearer old.tok-old", "Bearer newer.tok-newer"}));
  EXPECT_EQ(stored(), install("newer", "anna@example.ch"));
}

TEST_F(TokenTest, RelogInMarkStopsOnlyCheckedCalls) {
  fake.script("GET", "/v1/x", {Reply::json(200, "{}")});
  store(install("mine", std::nullopt, "anna@example.ch"));

  auto refused = checked("/v1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::relogin());
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(get("/v1/x"));
  EXPECT_EQ(fake.count("GET", "/v1/x"), 1u);
}

TEST_F(TokenTest, RenewalThatLosesTheSignInStopsACheckedCall) {
  store(install("old", "anna@example.ch"));
  script_install("new");
  fake.script("GET", "/v1/x", {Reply::json(401, "{}"), Reply::json(200, "{}")});

  auto result = checked("/v1/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorKind::Relogin);
  // The check runs again after renewal: anna's sign-in has just become a mark, so the GET is not
  // repeated and the scripted 200 stays unused.
  EXPECT_EQ(fake.count("GET", "/v1/x"), 1u);
  EXPECT_EQ(fake.count("POST", "/v1/install"), 1u);
  EXPECT_EQ(stored(), install("new", std::nullopt, "anna@example.ch"));
}

TEST_F(TokenTest, CheckedCallWithoutMarkReturnsTheReplyWithItsRecord) {
  store(install("mine"));
  fake.script("GET", "/v1/x", {Reply::json(503, "Wartung")});
  auto result = checked("/v1/x");
  ASSERT_TRUE(result) << result.error().text();
  // send_authorized hands back a 503 as a plain reply, with the record it was sent with; judging
  // the status is left to the caller.
  EXPECT_EQ(result->reply.status, 503);
  EXPECT_EQ(result->reply.body, "Wartung");
  EXPECT_EQ(result->record, install("mine"));
}

TEST_F(TokenTest, RegistrationFailuresStoreNothing) {
  struct Case {
    const char* name;
    Reply reply;
    // Makes the protector fail, so the registration succeeds but its record cannot be written.
    // Nothing in the test turns this off again, and the case comes last.
    bool protect_fails;
    ApiError error;  // none: success
  };
  const Case cases[] = {
      {"201 accepted", Reply::json(201, R"({"installId":"i","token":"t"})"), false, {}},
      {"array form", Reply::json(200, R"(["i","t"])"), false, {}},
      {"no token", Reply::json(200, R"({"installId":"i"})"), false, ApiError::temporary(kNoConnection)},
      {"not JSON", Reply::text(200, "<html></html>", "text/html"), false, ApiError::temporary(kNoConnection)},
      {"empty", Reply::status_only(200), false, ApiError::temporary(kNoConnection)},
      {"service message", Reply::json(503, R"({"message":"Wartung."})"), false, ApiError::temporary("Wartung.")},
      {"forbidden", Reply::json(403, R"({"message":"Nein."})"), false, ApiError::rejected("Nein.")},
      {"store fails", Reply::json(200, R"({"installId":"i","token":"t"})"), true,
       ApiError::temporary("Konnte nicht speichern.")},
  };
  fake.script("GET", "/v1/x", {Reply::json(200, "{}")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start without a record; otherwise the one stored by an earlier success
    // would be used and no registration would be asked for.
    std::filesystem::remove(store::secret_entry_path(entry.provider(), entry.name()));
    if (c.protect_fails) protector->fail_protect("kaputt");
    fake.script("POST", "/v1/install", {c.reply});

    auto result = get("/v1/x");
    // An ApiError left empty has the zero kind, which marks a case that should succeed.
    if (c.error.kind == ApiErrorKind{}) {
      ASSERT_TRUE(result) << result.error().text();
      Install expected = install("i");
      expected.token = "t";
      EXPECT_EQ(stored(), expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(stored(), std::nullopt);
    }
  }
}

TEST_F(TokenTest, RepliesToApiRequest) {
  store(install("mine"));
  struct Case {
    Reply reply;
    std::optional<json> value;  // none: kind 1 with the no-connection text
  };
  // The whole body has to be one JSON value. Surrounding blanks are fine, but an empty body, or a
  // second value as in {} {}, is an error even with a 2xx status.
  const Case cases[] = {
      {Reply::status_only(204), std::nullopt},
      {Reply::status_only(200), std::nullopt},
      {Reply::json(200, "  "), std::nullopt},
      {Reply::json(200, "{"), std::nullopt},
      {Reply::json(200, "{} {}"), std::nullopt},
      {Reply::json(200, " null "), json()},
      {Reply::json(201, "42"), json(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    fake.script("GET", "/v1/x", {c.reply});
    auto result = get("/v1/x");
    // A scripted null is a json null inside a filled optional, so it counts as success and not as
    // a missing value.
    if (c.value) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ApiError::temporary("Keine Verbindung zum Server."));
    }
  }
}

TEST_F(TokenTest, NoReplyIsKindOneWithTheCallersText) {
  // Empty base address: neither the registration nor the call leaves.
  ApiClient empty = build_api_client(platform::fixed_env({{"PALVORIN_API", "///"}}), rt.blocking_executor());
  ASSERT_EQ(empty.base_url(), "");
  auto unregistered = run(api_request(empty, entry, "GET", "/v1/x"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), ApiError::temporary("Keine Verbindung zum Server."));
  // This record matches the empty address, so registration is skipped and the failure comes from
  // the call itself.
  Install registered = install("mine");
  registered.server = "";
  store(registered);
  auto with_record = run(api_request(empty, entry, "GET", "/v1/x"));
  EXPECT_EQ(with_record.error(), ApiError::temporary("Keine Verbindung zum Server."));
  EXPECT_TRUE(fake.requests().empty());

  // A closed port: the checked call's own no-connection text.
  int port = 0;
  {
    // Starting a service and letting it end yields a port number on which nothing listens any
    // more.
    fakes::FakeService gone;
    port = gone.port();
  }
  ApiClient closed = build_api_client(
      platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:" + std::to_string(port)}}), rt.blocking_executor());
  Install there = install("mine");
  // The record must name the closed address, or the call would try to register first.
  there.server = closed.base_url();
  store(there);
  RequestMaker make = [url = closed.base_url() + "/v1/x"] { return HttpRequest{.url = url}; };
  auto refused = run(send_authorized(closed, entry, std::move(make), std::string(kNoSwissConnection), ReloginCheck::On));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::temporary("Keine Verbindung zum Schweizer Server."));
}

TEST_F(TokenTest, CancelledTaskFreesTheInstallationLock) {
  fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})").held()});
  fake.script("GET", "/v1/x", {Reply::json(200, "{}")});

  auto registering = rt.spawn(api_request(client, entry, "GET", "/v1/x"));
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/install", 1));
  auto waiting = rt.spawn(api_request(client, entry, "GET", "/v1/x"));
  ASSERT_TRUE(eventually([&] { return client.install_lock().waiting() == 1; }));

  // A cancelled waiter leaves the queue; a cancelled holder lets the lock go.
  waiting.cancel();
  // Waiting for the task's end lets its unwinding finish before the lock is looked at. The waiter
  // goes first: cancelling the holder first would pass the lock to the waiter and start another
  // registration.
  ASSERT_TRUE(waiting.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(client.install_lock().waiting(), 0u);
  EXPECT_TRUE(client.install_lock().is_locked());
  registering.cancel();
  ASSERT_TRUE(registering.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(client.install_lock().is_locked());
  EXPECT_EQ(stored(), std::nullopt);

  // The registration was lost; the next call registers again.
  fake.release();
  ASSERT_TRUE(get("/v1/x"));
  // The held attempt and the new one; the lost reply left no record to reuse.
  EXPECT_EQ(fake.count("POST", "/v1/install"), 2u);
}

}  // namespace
}  // namespace palvorin::service
