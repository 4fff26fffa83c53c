// Browser sign-in and calendar consent against the fake service, with a fake
// browser that comes back to the real listener the way the provider's page
// sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <ranges>
#include <regex>
#include <thread>

#include "account/browser_sign_in.hpp"
#include "account/calendar_connect.hpp"
#include "calendar_fixture.hpp"
#include "loopback_client.hpp"
#include "records/views.hpp"
#include "test_support/process.hpp"
#include "test_support/sockets.hpp"

namespace palvorin::account {
namespace {

using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// Made of characters that need no escaping in a query, and long enough to be accepted; the four
// letters of kurz in a later case are not.
constexpr const char* kGrant = "grant_0123456789-abcdef";
// Ends in a slash, so tests can append a path directly. The slash also marks the end of the host:
// accounts.google.com.evil.ch starts with the same name but differs at this character.
const std::string kGoogle = "https://accounts.google.com/";
const std::string kMicrosoft = "https://login.microsoftonline.com/";

// Opens nothing: reads the port and state from the service's start request
// and, when told what to come back with, sends the redirect from a thread of
// its own, as the user's browser would.
class FakeBrowser final : public platform::Opener {
 public:
  // Keeps a reference, so the fake service has to outlive the browser.
  explicit FakeBrowser(const fakes::FakeService& service) : service_(service) {}
  // The threads write to answers_ under mu_, so they must end before these members go. Destroying
  // a thread that is still joinable would also end the whole process.
  ~FakeBrowser() override {
    for (auto& t : threads_) t.join();
  }

  // The query after the state, or none for a user who closes the tab.
  std::optional<std::string> comes_back_with = std::string("&grant=") + kGrant;
  // Has to match the provider of the flow; tests set it from redirect_path before they start one.
  std::string path = "/palvorin-google";
  bool broken = false;

  // The flow calls this after its start request and begins to wait for the redirect once it
  // returns. The redirect therefore comes from another thread; sent from here, it would hold up
  // the flow that has to answer it.
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    {
      // Noted before the broken check, so a browser that fails to open still counts as having been
      // given the address. The lock ends with the block and is not held while the redirect is
      // prepared.
      std::lock_guard lock(mu_);
      opened_.emplace_back(uri);
    }
    if (broken) return std::unexpected("no browser");
    if (!comes_back_with) return {};
    // Taken from the newest start request, so the redirect carries the port and state of the flow
    // that is running now, not those of an earlier case.
    const json start = last_start();
    const auto port = start["port"].get<std::uint16_t>();
    const std::string target =
        path + "?state=" + start["state"].get<std::string>() + *comes_back_with;
    // Port and target are copied because these locals are gone when open_uri returns.
    threads_.emplace_back([this, port, target] {
      // The exchange runs before the lock is taken; otherwise opened() would be blocked for as
      // long as the listener needs to answer.
      std::string answer = exchange(port, {get_request(target)});
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(answer));
    });
    return {};
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path&) override {
    return std::unexpected("no");
  }
  std::expected<void, std::string> reveal(const std::filesystem::path&) override {
    return std::unexpected("no");
  }

  // Searches from the newest request backwards, since one test may run many flows against the same
  // service. Without a start request it gives a null value.
  json last_start() const {
    for (const auto& r : service_.requests() | std::views::reverse)
      if (r.path.ends_with("/start")) return json::parse(r.body);
    return json();
  }
  // Returns a copy made under the lock, so the caller can compare it at leisure.
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  const fakes::FakeService& service_;
  // Guards opened_ and answers_. threads_ is left out: the redirect threads do not touch it.
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::vector<std::thread> threads_;
};

// One failing run of a flow: what the service and the browser do, and the
// answer.
struct Failing {
  const char* what;
  Reply start = Reply::json(200, "");  // body empty: a page of the flow's provider
  std::optional<std::string> comes_back_with = std::string("&grant=") + kGrant;
  bool browser_broken = false;
  Reply finish = Reply::json(200, "{}");
  std::string answer;
  // Whether the address reached the browser. This stays true for a browser that fails to open,
  // because the fake notes the address first.
  bool opened = true;
};

// Runs whole flows with a real listener and real waiting, while the calendar's idea of the present
// is the fixed kNow, so expiry times can be checked to the millisecond.
struct BrowserFlows : CalendarFixture {
  store::SystemClock wall;
  store::SystemSleeper real_sleeper;
  // Generous, so that a slow machine does not fail a flow that should succeed. The tests of
  // failures lower it, because a closed tab is noticed by letting this time run out.
  std::chrono::milliseconds limit = 20s;
  std::unique_ptr<FakeBrowser> browser = std::make_unique<FakeBrowser>(fake);
  std::atomic<int> changes{0};
  // Taken before any flow has opened its listener. A test that finds the same number afterwards
  // knows that the flow has closed it again.
  std::size_t listening_before = testing::listening_sockets();

  // Built anew for each run, so it picks up the current browser and limit after a test has changed
  // them.
  BrowserPorts ports() { return {*browser, WaitTiming{wall, real_sleeper, limit}}; }

  std::expected<records::CalendarState, std::string> connect() {
    return run(connect_calendar(core.api, core, kNow, ports(), settings));
  }
  // The detached feature refresh can call this callback after run has returned, and it refers to
  // the fixture. A test that signs in successfully therefore has to wait for the notices before it
  // ends.
  AccountResult<records::AccountView> sign_in(SignInProvider provider) {
    return run(browser_sign_in(AccountApp{core, runtime.executor(), [this] { ++changes; }},
                               provider, ports()));
  }
  // A new browser for the next case; the old one's threads are joined.
  void new_browser() { browser = std::make_unique<FakeBrowser>(fake); }
  std::size_t requests(const std::string& path) const { return fake.count("POST", path); }

  // A new browser and the service's replies for one failing run; `service`
  // is the flow's path before "/start" and "/finish".
  void prepare(const Failing& run, SignInProvider provider, const std::string& service) {
    // Comes first, because the settings below belong to the new browser.
    new_browser();
    browser->path = std::string(redirect_path(provider));
    browser->comes_back_with = run.comes_back_with;
    browser->broken = run.browser_broken;
    Reply start = run.start;
    if (start.status == 200 && start.body.empty())
      start.body = R"({"url":")" + std::string(sign_in_origin(provider)) + R"(o/oauth2?x=1"})";
    fake.script("POST", service + "/start", {start});
    fake.script("POST", service + "/finish", {run.finish});
  }
};

TEST_F(BrowserFlows, CalendarConsentStoresTheLinkPrimesTheCacheAndLooksUpOnce) {
  // A broken link, an old token and an old event are planted so that each replacement shows. The
  // old token would still be valid for an hour, so nothing but the new consent can be the reason
  // for dropping it.
  plant_link("google", true, "old-refresh");
  set_cache({{an_event("Vorher")}, "old-access", kNow + 3600000, kNow, kNow, 0});
  const std::string consent = kGoogle + "o/oauth2/v2/auth?scope=calendar";
  fake.script("POST", "/v1/calendar/google/start",
              {Reply::json(200, R"({"url":")" + consent + R"("})")});
  fake.script(
      "POST", "/v1/calendar/google/finish",
      {Reply::json(
          200,
          R"({"email":"neu@example.ch","refreshToken":"r2","accessToken":"acc2","expiresIn":7200})")});
  // The one events lookup that fills the new cache.
  script_events({Reply::json(200, events_reply())});

  const auto state = connect();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(records::calendar_state_json(*state),
            R"({"connected":true,"email":"neu@example.ch","broken":false})");
  EXPECT_EQ(stored_link(), (records::CalendarLink{"google", "neu@example.ch", "r2", false}));
  const core::CalendarCache c = cache();
  EXPECT_EQ(c.access_token, "acc2");
  // 7200 seconds from the finish reply become 7200000 ms after kNow.
  EXPECT_EQ(c.token_expires_at, kNow + 7200000);
  EXPECT_EQ(c.events, std::vector{an_event("Planung")});
  EXPECT_EQ(c.fetched_at, kNow);
  // The access token comes with the finish reply, so the events are read with it directly and the
  // refresh token is not used yet.
  EXPECT_EQ(token_requests(), 0u);
  ASSERT_EQ(event_requests(), 1u);
  EXPECT_EQ(google.requests()[0].header("Authorization"), "Bearer acc2");

  EXPECT_EQ(browser->opened(), std::vector{consent});
  const auto reqs = fake.requests();
  const auto start =
      std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.path.ends_with("/start"); });
  ASSERT_NE(start, reqs.end());
  // The port has no leading zero and so cannot be 0, which means the listener was open before the
  // service was told. The state is 32 lowercase hex digits.
  EXPECT_TRUE(
      std::regex_match(start->body, std::regex(R"(\{"port":[1-9][0-9]*,"state":"[0-9a-f]{32}"\})")))
      << start->body;
  const auto finish =
      std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.path.ends_with("/finish"); });
  ASSERT_NE(finish, reqs.end());
  // The grant travelled from the browser's redirect through the listener to the service, and
  // nothing else is sent along.
  EXPECT_EQ(finish->body, std::string(R"({"grant":")") + kGrant + R"("})");
  EXPECT_EQ(testing::listening_sockets(), listening_before);
}

TEST_F(BrowserFlows, TheAccessTokensLifetimeIsHeldToItsRange) {
  fake.script("POST", "/v1/calendar/google/start",
              {Reply::json(200, R"({"url":")" + kGoogle + R"(x"})")});
  // The events lookup fails throughout, yet connecting succeeds: the link counts, and the cache
  // just starts without events.
  script_events({Reply::json(500, "{}")});
  // Whole numbers are held between 60 and 86400 seconds, so 30 becomes 60 and 100000 becomes
  // 86400, while 900 passes unchanged. A negative number, a fraction, a text or a missing member
  // gives 3600.
  const struct {
    const char* expires_in;
    std::uint64_t seconds;
  } cases[] = {{"30", 60},   {"0", 60},      {"100000", 86400}, {"900", 900},
               {"-5", 3600}, {"12.5", 3600}, {"\"100\"", 3600}, {nullptr, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in ? c.expires_in : "none");
    new_browser();
    std::string reply = R"({"email":"a@b.ch","refreshToken":"r","accessToken":"t")";
    // Appended as raw text, so the quoted "100" arrives as a JSON text and 12.5 as a fraction.
    if (c.expires_in) reply += std::string(R"(,"expiresIn":)") + c.expires_in;
    fake.script("POST", "/v1/calendar/google/finish", {Reply::json(200, reply + "}")});
    ASSERT_TRUE(connect());
    EXPECT_EQ(cache().token_expires_at, kNow + c.seconds * 1000);
    EXPECT_TRUE(cache().events.empty());
  }
}

// Whatever step fails, the earlier connection has to go on working: same link, same token, same
// events, and no listener left open.
TEST_F(BrowserFlows, CalendarConsentFailuresLeaveTheLinkAndTheCacheAsTheyWere) {
  plant_link();
  const core::CalendarCache before{{an_event("Vorher")}, "old", kNow + 3600000, kNow, kNow, 3};
  const std::string not_reachable = "Google ist gerade nicht erreichbar.";
  const std::string no_link = "Verbinden hat nicht geklappt. Bitte nochmal.";
  // Ordered by how far the flow gets. The first rows stop at the start reply, where the address
  // must begin with the provider's origin including its slash, and the browser is not opened. Then
  // come the browser and the redirect, and last the finish reply, which needs all its texts with
  // the right type.
  const Failing cases[] = {
      {.what = "another host",
       .start = Reply::json(200, R"({"url":"https://accounts.google.com.evil.ch/x"})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "no encryption",
       .start = Reply::json(200, R"({"url":"http://accounts.google.com/x"})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "Microsoft's page",
       .start = Reply::json(200, R"({"url":")" + kMicrosoft + R"(x"})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "no url",
       .start = Reply::json(200, R"({"link":"https://accounts.google.com/x"})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "url a number",
       .start = Reply::json(200, R"({"url":5})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "origin only, shorter",
       .start = Reply::json(200, R"({"url":"https://accounts.google.com"})"),
       .answer = not_reachable,
       .opened = false},
      {.what = "not set up",
       .start = Reply::status_only(404),
       .answer = "Kalender verbinden ist noch nicht eingerichtet.",
       .opened = false},
      {.what = "start refused",
       .start = Reply::json(403, R"({"message":"Nicht für dich."})"),
       .answer = "Nicht für dich.",
       .opened = false},
      {.what = "no browser", .browser_broken = true, .answer = "Browser liess sich nicht öffnen."},
      {.what = "calendar not allowed",
       .comes_back_with = "&fehler=kalender",
       .answer = "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den "
                 "Kalender erlauben."},
      {.what = "tab closed",
       .comes_back_with = std::nullopt,
       .answer = "Die Anmeldung hat zu lange gedauert. Bitte nochmal."},
      {.what = "finish not offered",
       .finish = Reply::status_only(404),
       .answer = "Das kann der Server noch nicht."},
      {.what = "finish refused",
       .finish = Reply::json(400, R"({"message":"Grant ungültig."})"),
       .answer = "Grant ungültig."},
      {.what = "no refresh token",
       .finish = Reply::json(200, R"({"email":"a@b.ch","accessToken":"t"})"),
       .answer = no_link},
      {.what = "a number for a text",
       .finish = Reply::json(200, R"({"email":5,"refreshToken":"r","accessToken":"t"})"),
       .answer = no_link},
      {.what = "no object", .finish = Reply::json(200, R"(["a@b.ch","r","t"])"), .answer = no_link},
  };
  // Just the closed tab uses this up; the other cases end as soon as their answer is known.
  limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again in each round, so a case that changed the cache could not hide behind the next
    // one.
    set_cache(before);
    prepare(c, SignInProvider::Google, "/v1/calendar/google");

    const auto state = connect();
    EXPECT_EQ(state, std::unexpected(c.answer));
    EXPECT_EQ(browser->opened().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(stored_link(),
              (records::CalendarLink{"google", "me@example.ch", kRefreshToken, false}));
    EXPECT_EQ(cache().access_token, "old");
    EXPECT_EQ(cache().events, std::vector{an_event("Vorher")});
    EXPECT_EQ(testing::listening_sockets(), listening_before);
  }
  // Counted over the whole table: without a finished consent no events are read.
  EXPECT_EQ(event_requests(), 0u);
}

TEST_F(BrowserFlows, ALinkThatCannotBeStoredLeavesTheCache) {
  fake.script("POST", "/v1/calendar/google/start",
              {Reply::json(200, R"({"url":")" + kGoogle + R"(x"})")});
  fake.script("POST", "/v1/calendar/google/finish",
              {Reply::json(200, R"({"email":"a@b.ch","refreshToken":"r","accessToken":"t"})")});
  const auto file = store::secret_entry_path(core.install_entry.provider(), store::kCalendarEntry);
  // Puts a directory with something in it where the entry's file belongs, so that the save fails
  // even though the consent itself has succeeded.
  std::filesystem::create_directories(file / "in-the-way");
  const core::CalendarCache before{{an_event("Vorher")}, "old", kNow + 3600000, kNow, kNow, 3};
  set_cache(before);
  EXPECT_EQ(connect(), std::unexpected(std::string("Konnte die Verbindung nicht speichern.")));
  EXPECT_EQ(cache().access_token, "old");
  // The generation is unchanged as well, so the cache was not replaced by an equal copy. The link
  // has to be stored before the cache is touched.
  EXPECT_EQ(cache().generation, 3u);
  EXPECT_EQ(event_requests(), 0u);
}

// The order is start, browser, finish, account, and then the detached refresh. Both providers run
// through the same steps and differ in their paths and origin.
TEST_F(BrowserFlows, SignInBindsThenReadsTheAccountAndRefreshesTheFeatures) {
  for (const auto provider : {SignInProvider::Google, SignInProvider::Microsoft}) {
    const std::string word(path_word(provider));
    SCOPED_TRACE(word);
    new_browser();
    browser->path = std::string(redirect_path(provider));
    const std::string page = std::string(sign_in_origin(provider)) + "common/oauth2/authorize?x=1";
    fake.script("POST", "/v1/account/" + word + "/start",
                {Reply::json(200, R"({"url":")" + page + R"("})")});
    fake.script("POST", "/v1/account/" + word + "/finish", {Reply::json(200, "{}")});
    fake.script("GET", "/v1/account", {Reply::json(200, R"({"email":"a@b.ch","team":null})")});
    fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
    // Taken before the sign-in, because the refresh may already have asked by the time sign_in
    // returns.
    const std::size_t refreshes = fake.count("GET", "/v1/me");

    const auto view = sign_in(provider);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(
        records::account_view_json(*view),
        R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,"team":null})");
    EXPECT_EQ(browser->opened(), std::vector{page});
    EXPECT_EQ(store::stored_install(core.install_entry)->email, "a@b.ch");
    EXPECT_EQ(requests("/v1/account/" + word + "/finish"), 1u);
    // The refresh is detached, so it has to be waited for. This also keeps the first provider's
    // lookup out of the number the second round starts from.
    EXPECT_TRUE(fake.wait_for_count("GET", "/v1/me", refreshes + 1));
    EXPECT_EQ(testing::listening_sockets(), listening_before);
  }
  // One notice for each provider. The notice follows the lookup's reply, so having seen the
  // requests is not enough, and the fixture must still exist when it arrives.
  EXPECT_TRUE(testing::eventually([&] { return changes.load() == 2; }));
}

TEST_F(BrowserFlows, SignInFailuresAnswerTheirTexts) {
  const auto G = SignInProvider::Google;
  const auto M = SignInProvider::Microsoft;
  // The account reply matters in the last row alone: there the finish succeeds and reading the
  // account is what fails. In the other rows the flow ends before that. The texts name the
  // provider, so the rows switch between the two.
  const struct {
    SignInProvider provider;
    Failing run;
    Reply account = Reply::json(200, R"({"email":"a@b.ch"})");
  } cases[] = {
      {M,
       {.what = "Google's page for Microsoft",
        .start = Reply::json(200, R"({"url":")" + kGoogle + R"(x"})"),
        .answer = "Anmeldung mit Microsoft ist gerade nicht erreichbar.",
        .opened = false}},
      {G,
       {.what = "no url",
        .start = Reply::json(200, "{}"),
        .answer = "Anmeldung mit Google ist gerade nicht erreichbar.",
        .opened = false}},
      {G,
       {.what = "url a number",
        .start = Reply::json(200, R"({"url":1})"),
        .answer = "Anmeldung mit Google ist gerade nicht erreichbar.",
        .opened = false}},
      {M,
       {.what = "not set up",
        .start = Reply::status_only(404),
        .answer = "Anmeldung mit Microsoft ist noch nicht eingerichtet.",
        .opened = false}},
      {G,
       {.what = "no connection",
        .start = Reply::json(503, "{}"),
        .answer = "Ridorur-Izazid gerade nicht erreichbar.",
        .opened = false}},
      {M,
       {.what = "no browser",
        .browser_broken = true,
        .answer = "Browser liess sich nicht öffnen."}},
      {M,
       {.what = "cancelled",
        .comes_back_with = "&fehler=abgebrochen",
        .answer = "Anmeldung mit Microsoft abgebrochen."}},
      {G,
       {.what = "address not confirmed",
        .comes_back_with = "&fehler=unbestaetigt",
        .answer = "Deine E-Mail-Adresse ist bei Google nicht bestätigt. Melde dich mit dem Code "
                  "per E-Mail an."}},
      {G,
       {.what = "grant too short",
        .comes_back_with = "&grant=kurz",
        .answer = "Die Anmeldung mit Google hat nicht geklappt. Bitte nochmal."}},
      {M,
       {.what = "tab closed",
        .comes_back_with = std::nullopt,
        .answer = "Die Anmeldung hat zu lange gedauert. Bitte nochmal."}},
      {G,
       {.what = "finish not offered",
        .finish = Reply::status_only(404),
        .answer = "Das kann der Server noch nicht."}},
      {G,
       {.what = "account unreadable", .answer = "Kaputt."},
       Reply::json(403, R"({"message":"Kaputt."})")},
  };
  limit = 300ms;
  for (const auto& [provider, c, account] : cases) {
    SCOPED_TRACE(c.what);
    prepare(c, provider, "/v1/account/" + std::string(path_word(provider)));
    // Scripted in each round, so that every row has its own account reply in place.
    fake.script("GET", "/v1/account", {account});

    EXPECT_EQ(sign_in(provider), std::unexpected(c.answer));
    EXPECT_EQ(browser->opened().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(testing::listening_sockets(), listening_before);
  }
  // No failure may start a refresh, not even the last row, where the service had already accepted
  // the sign-in.
  EXPECT_EQ(fake.count("GET", "/v1/me"), 0u);
  // The e-mail is stored from the account reply, so a sign-in whose account cannot be read leaves
  // this computer without one.
  EXPECT_EQ(store::stored_install(core.install_entry)->email, std::nullopt);
}

}  // namespace
}  // namespace palvorin::account
