// Sign-in, the account view, sign-out and deletion, the team's sharing rule
// and the feature refresh, against a fake of the maker's service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "account/account.hpp"
#include "account/features.hpp"
#include "core/team_settings.hpp"
#include "records/meta.hpp"
#include "store/install.hpp"
#include "store/record_files.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using records::AccountView;
using records::Install;
using records::Setting;
using Text = std::optional<std::string>;

// Each test gets a fresh fixture. The constructor scripts the fake service, the test runs account
// tasks to their end through run or run_void, and then it reads back the stored record, the
// requests the service received and the number of notices to the page. What is used here without
// being declared, such as fake, core, runtime, clock and dir, comes from the ServiceCore base.
struct Account : ::testing::Test, core::ServiceCore {
  // Atomic because the detached feature refresh can raise it from a runtime thread while the test
  // thread polls it.
  std::atomic<int> changes{0};
  AccountApp app{core, runtime.executor(), [this] { ++changes; }};

  // Answers the lookup that follows a sign-in or sign-out. An empty object is enough for it to
  // succeed; a failed lookup would leave changes as it was and refreshed_again would run into its
  // time limit.
  Account() { fake.script("GET", "/v1/me", {Reply::json(200, "{}")}); }

  // Blocks the test thread until the coroutine is done. An empty result turns into an exception,
  // which GoogleTest reports as a failure of the running test, so no caller reads an empty
  // optional.
  template <class T>
  T run(service::Task<T> task) {
    std::optional<T> result = runtime.block_on(std::move(task));
    if (!result) throw std::runtime_error("task ended without a result");
    return std::move(*result);
  }
  void run_void(service::Task<void> task) {
    // run needs a value to hand back, so the void task is awaited inside one that returns 0. It
    // goes in as a parameter because a coroutine frame keeps its parameters, whereas a capture
    // would stay behind in the temporary lambda object.
    run([](service::Task<void> inner) -> service::Task<int> {
      co_await std::move(inner);
      co_return 0;
    }(std::move(task)));
  }

  // This installation as the fake service registered it.
  Install record(Text email = {}, Text relogin = {}) const {
    // The first two values come back in requests as the header "Bearer i.t". An e-mail means
    // somebody is signed in; relogin holds the address of the mark that asks for a new sign-in.
    return {"i", "t", api, std::move(email), std::move(relogin), std::nullopt, false};
  }
  // A failed ASSERT_TRUE leaves this helper but not the test that called it, which runs on with
  // the failure recorded.
  void store(const Install& r) { ASSERT_TRUE(store::save_install(core.install_entry, r)); }
  std::optional<Install> stored() const { return store::stored_install(core.install_entry); }
  fs::path install_file() const { return dir.path() / "install.json"; }

  // Comparing the number before and after an action tells whether the file was replaced, provided
  // that a save puts a new file in place of the old one. A missing file gives 0, so two missing
  // files compare as equal.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Measures real time, not the fixture's clock, because it waits for real threads. The condition
  // is tested before the deadline in each round, so one that comes true during the last sleep
  // still counts.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The detached feature refresh has asked once more and told the page.
  bool refreshed_again(std::size_t asked_before, int changes_before) {
    // The request is counted before its answer has been handled, so the count alone would be too
    // early; the notice to the page must have arrived too. Both are compared exactly: once a
    // second refresh has been counted, this no longer comes true.
    return eventually([&] {
      return fake.count("GET", "/v1/me") == asked_before + 1 &&
             changes.load() == changes_before + 1;
    });
  }
  // Nothing more was asked of the features, after a moment to be sure.
  bool no_refresh(std::size_t asked_before) {
    // Something that must not happen cannot be polled for, hence the fixed wait. changes is
    // compared with 0 and not with an earlier value, so a test that loops has to reset it before
    // each action.
    std::this_thread::sleep_for(150ms);
    return fake.count("GET", "/v1/me") == asked_before && changes.load() == 0;
  }

  // The time is handed in, so a test can ask as of any moment, even one before the last read,
  // without moving the clock.
  std::optional<Setting> refresh(std::uint64_t now) { return run(refresh_account(core, now)); }
  std::optional<core::TeamShareCache> cache() { return core.team_share_cache.copy(); }
};

// The view when the service has no accounts at all: available is false. It is compared as text, so
// the order of the members counts.
const std::string kSignedOut =
    R"({"available":false,"email":null,"relogin":null,"google":false,"microsoft":false,"team":null})";
// Accounts are offered but nobody is signed in; it differs from kSignedOut in available alone.
const std::string kNobody =
    R"({"available":true,"email":null,"relogin":null,"google":false,"microsoft":false,"team":null})";

// Asking for a sign-in code is a single request. Its answer is either the request id or a text for
// the user, and neither the record nor the features are touched.
TEST_F(Account, LoginAnswersTheRequestIdOnlyWhenItIsAText) {
  store(record());
  struct Case {
    Reply reply;
    AccountResult<std::string> answer;
  };
  // An empty text is still a text and is passed on. A number, null, an object or a bare array
  // gives the retry message. On a refusal the service's own message wins, a 404 has a fixed text,
  // and a 200 that is not JSON counts as no connection.
  const Case cases[] = {
      {Reply::json(200, R"({"requestId":"req-7","x":1})"), "req-7"},
      {Reply::json(200, R"({"requestId":""})"), ""},
      {Reply::json(200, R"({"requestId":17})"), std::unexpected("Bitte nochmal versuchen.")},
      {Reply::json(200, R"({"requestId":null})"), std::unexpected("Bitte nochmal versuchen.")},
      {Reply::json(200, R"({"requestId":{"id":"x"}})"),
       std::unexpected("Bitte nochmal versuchen.")},
      {Reply::json(200, R"(["req-7"])"), std::unexpected("Bitte nochmal versuchen.")},
      {Reply::json(400, R"({"message":"Diese Adresse geht nicht."})"),
       std::unexpected("Diese Adresse geht nicht.")},
      {Reply::json(404, "{}"), std::unexpected("Das kann der Server noch nicht.")},
      {Reply::text(200, "ok", "text/plain"), std::unexpected("Keine Verbindung zum Server.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    fake.script("POST", "/v1/account/login", {c.reply});
    EXPECT_EQ(run(account_login(core, " Anna.Muster@Praxis.CH ")), c.answer);
  }
  // The address goes exactly as typed; nothing is stored or refreshed.
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "POST /v1/account/login");
    EXPECT_EQ(r.body, R"({"email":" Anna.Muster@Praxis.CH "})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer i.t");
  }
  EXPECT_EQ(stored(), record());
  EXPECT_TRUE(no_refresh(0));
}

// A refused code ends account_verify before it reads the account, so the POST is the one request
// the service sees.
TEST_F(Account, WrongCodeAnswersTheServiceMessageAndChangesNothing) {
  store(record());
  fake.script("POST", "/v1/account/verify",
              {Reply::json(400, R"({"message":"Der Code stimmt nicht."})")});
  EXPECT_EQ(run(account_verify(app, "req-7", "123456")),
            AccountResult<AccountView>(std::unexpected("Der Code stimmt nicht.")));
  // An ASSERT, because the next line indexes the first request.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, R"({"code":"123456","requestId":"req-7"})");
  EXPECT_EQ(fake.count("GET", "/v1/account"), 0u);
  EXPECT_EQ(stored(), record());
  EXPECT_TRUE(no_refresh(0));
}

TEST_F(Account, VerifyReadsTheAccountAndThenRefreshesTheFeatures) {
  store(record());
  // This one reply serves all three cases: the fake repeats its last scripted reply.
  fake.script("POST", "/v1/account/verify", {Reply::json(200, "{}")});
  struct Case {
    Reply account;
    AccountResult<std::string> view;  // as the page gets it
    Text email;                       // stored afterwards
  };
  const Case cases[] = {
      {Reply::json(200, R"({"email":"a@b.ch"})"),
       R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,"team":null})",
       "a@b.ch"},
      // A service without accounts: the not-offered view, and still the refresh.
      {Reply::json(404, "{}"), kSignedOut, "a@b.ch"},
      // The code was taken, but the account could not be read: no refresh.
      {Reply::json(503, R"({"message":"Wartung."})"), std::unexpected("Wartung."), "a@b.ch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.status);
    fake.script("GET", "/v1/account", {c.account});
    // The fake counts over the whole test, so each case measures from the number reached so far.
    const std::size_t asked = fake.count("GET", "/v1/me");
    changes = 0;
    const auto view = run(account_verify(app, "req-7", "123456"));
    // The view becomes JSON text and the error is wrapped again, which gives both outcomes the
    // type of the expected value.
    EXPECT_EQ(view ? AccountResult<std::string>(records::account_view_json(*view))
                   : std::unexpected(view.error()),
              c.view);
    EXPECT_EQ(stored()->email, c.email);
    if (view)
      EXPECT_TRUE(refreshed_again(asked, 0));
    else
      EXPECT_TRUE(no_refresh(asked));
  }
}

TEST_F(Account, AccountReadBringsTheStoredEmailInLineWithTheService) {
  struct Case {
    Text before;
    std::string reply;
    std::string view;
    Text after;
  };
  const Case cases[] = {
      // Only the e-mail and the team come from the service.
      {{},
       R"({"email":"a@b.ch","available":false,"google":true,"microsoft":true,"relogin":"x@y.ch"})",
       R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,"team":null})",
       "a@b.ch"},
      {"old@b.ch", "{}", kNobody, {}},
      // An unreadable view is the default one, and signs this computer out.
      {"old@b.ch", R"({"email":5})", kNobody, {}},
      {"old@b.ch", R"({"email":"a@b.ch","email":"c@d.ch"})", kNobody, {}},
      {"old@b.ch", R"({"team":{},"team":null,"email":"a@b.ch"})", kNobody, {}},
      // The team reaches the page exactly as the service wrote it.
      {{},
       R"({"team":{"name":"Büro \u0026 Co","active":true,"n":1.50,"protocol":{"to":"all"}},"email":"a@b.ch"})",
       R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,)"
       R"("team":{"name":"Büro \u0026 Co","active":true,"n":1.50,"protocol":{"to":"all"}}})",
       "a@b.ch"},
      {"a@b.ch", R"({"email":"a@b.ch","team":[ 1e2, {"z":0,"a":-0.0} ]})",
       R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,)"
       R"("team":[ 1e2, {"z":0,"a":-0.0} ]})",
       "a@b.ch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Stored anew for each case, so here no case depends on the one before it.
    store(record(c.before));
    fake.script("GET", "/v1/account", {Reply::json(200, c.reply)});
    const auto view = run(fetch_account(core));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(records::account_view_json(*view), c.view);
    // Compares the whole record, which also shows that id, token and the other fields survive the
    // change of e-mail.
    EXPECT_EQ(stored(), record(c.after));
  }
  EXPECT_EQ(fake.count("GET", "/v1/me"), 0u) << "a read alone refreshes nothing";
}

// Reading the account is no reason to write when the e-mail is already the stored one; the file
// must be the very same one afterwards.
TEST_F(Account, SameEmailAgainLeavesTheRecordUnwritten) {
  store(record("a@b.ch"));
  const ino_t before = inode(install_file());
  fake.script("GET", "/v1/account", {Reply::json(200, R"({"email":"a@b.ch"})")});
  ASSERT_TRUE(run(fetch_account(core)));
  EXPECT_EQ(inode(install_file()), before);
}

TEST_F(Account, AnEmailClearsTheReloginMarkAndSendsWhatWaitedAtOnce) {
  const fs::path recordings = dir.path() / "recordings";
  // Plants a recording that has failed three times and is not due for another hour. The check
  // inside is an EXPECT because ASSERT macros need a function that returns void.
  auto recording = [&](const std::string& id, records::RecordingState state) {
    records::Meta meta;
    meta.id = id;
    meta.kind = records::RecordingKind::Dictation;
    meta.state = state;
    meta.createdAt = clock.now_millis() - 60000;
    meta.attempts = 3;
    meta.nextTry = clock.now_millis() + 3600000;
    fs::create_directories(recordings / id);
    EXPECT_TRUE(records::write_meta(recordings / id, meta));
    return recordings / id;
  };
  const fs::path waiting = recording("1741075500000-aaaa0001", records::RecordingState::Pending);
  // The counterpart: a finished recording with the same next try, which must keep it when the
  // waiting one is released.
  const fs::path done = recording("1741075500000-aaaa0002", records::RecordingState::Done);
  // Equals the next try planted above because the fixture's clock stands still between the two
  // readings.
  const std::uint64_t later = clock.now_millis() + 3600000;
  store(record({}, "alt@b.ch"));
  // Stands in for the worker by waiting on the same notification. The core is passed as a
  // parameter: the lambda object is gone after this statement while the coroutine still runs, so a
  // capture would dangle.
  auto woken = runtime.spawn([](core::Core& c) -> service::Task<int> {
    co_await c.work_notify->wait();
    co_return 1;
  }(core));

  // Still nobody: the mark stays and the recordings keep waiting.
  fake.script("GET", "/v1/account", {Reply::json(200, "{}")});
  auto view = run(fetch_account(core));
  EXPECT_EQ(view->relogin, "alt@b.ch");
  EXPECT_EQ(stored(), record({}, "alt@b.ch"));
  EXPECT_EQ(records::read_meta(waiting)->nextTry, later);
  // Has to be checked before the second read, which does wake it.
  EXPECT_FALSE(woken.wait_for(100ms));

  fake.script("GET", "/v1/account", {Reply::json(200, R"({"email":"alt@b.ch"})")});
  view = run(fetch_account(core));
  EXPECT_EQ(view->relogin, std::nullopt);
  EXPECT_EQ(view->email, "alt@b.ch");
  EXPECT_EQ(stored(), record("alt@b.ch"));
  // A next try of 0 lies in the past at any time, so the recording is due at once.
  EXPECT_EQ(records::read_meta(waiting)->nextTry, 0u);
  EXPECT_EQ(records::read_meta(done)->nextTry, later);
  EXPECT_TRUE(woken.wait_for(5s)) << "the worker is woken";
}

// Both calls follow one pattern: the service is asked first, and the e-mail is dropped and the
// features are refreshed once it has agreed. After a refusal the record stays whole. The relogin
// mark survives either way.
TEST_F(Account, SignOutAndDeletionForgetTheEmailAndKeepTheMark) {
  struct Case {
    const char* method;
    const char* path;
    Reply reply;
    AccountResult<void> answer;
  };
  const Case cases[] = {
      {"POST", "/v1/account/logout", Reply::json(200, "{}"), {}},
      {"DELETE", "/v1/account", Reply::json(200, "null"), {}},
      {"DELETE", "/v1/account", Reply::json(404, "{}"),
       std::unexpected("Das kann der Server noch nicht.")},
      {"POST", "/v1/account/logout", Reply::json(503, R"({"message":"Kein Netz."})"),
       std::unexpected("Kein Netz.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.reply.status));
    const Install before = record("a@b.ch", "alt@b.ch");
    // Needed in each round, since a successful case removes the e-mail.
    store(before);
    fake.script(c.method, c.path, {c.reply});
    const std::size_t asked = fake.count("GET", "/v1/me");
    const std::size_t sent = fake.count(c.method, c.path);
    changes = 0;
    // Wrapped in a string_view so that the characters are compared and not two pointers.
    const bool logout = std::string_view(c.path) == "/v1/account/logout";
    EXPECT_EQ(run(logout ? account_logout(app) : account_delete(app)), c.answer);
    EXPECT_EQ(fake.count(c.method, c.path), sent + 1);
    if (c.answer) {
      EXPECT_EQ(stored(), record({}, "alt@b.ch"));
      EXPECT_TRUE(refreshed_again(asked, 0));
    } else {
      EXPECT_EQ(stored(), before);
      EXPECT_TRUE(no_refresh(asked));
    }
  }
  // Neither call sends a body; the feature lookups are left out of this check.
  for (const auto& r : fake.requests()) {
    if (r.path != "/v1/me") {
      EXPECT_EQ(r.body, "") << r.method << " " << r.path;
    }
  }
}

// Follows the cached rule through its life: fresh for 600000 ms, kept when a read fails, and
// replaced by the next read that succeeds.
TEST_F(Account, TeamRuleIsAskedAtMostEveryTenMinutesAndTwoAfterAFailure) {
  store(record("a@b.ch"));
  fake.script(
      "GET", "/v1/account",
      {Reply::json(
          200,
          R"({"team":{"protocol":{"to":"company","domain":"b.ch"},"meetingTemplate":"Projekt"}})")});
  const Setting company{"company", "b.ch"};
  const std::uint64_t t0 = clock.now_millis();
  EXPECT_EQ(refresh(t0), company);
  EXPECT_EQ(core.team_meeting_template.copy(), "Projekt");

  // One millisecond short of ten minutes, so the cache still answers.
  clock.advance(599999ms);
  EXPECT_EQ(refresh(clock.now_millis()), company);
  // The time asked for lies before the read. As an unsigned difference the age would wrap round to
  // a huge number and look expired.
  EXPECT_EQ(refresh(t0 - 5000), company) << "a clock set back counts as fresh";
  EXPECT_EQ(fake.count("GET", "/v1/account"), 1u);

  // Ten minutes on, the read fails: the rule stays, dated two minutes short
  // of its end.
  fake.script("GET", "/v1/account", {Reply::json(500, "{}")});
  clock.advance(1ms);
  const std::uint64_t failed = clock.now_millis();
  EXPECT_EQ(refresh(failed), company);
  EXPECT_EQ(fake.count("GET", "/v1/account"), 2u);
  // 480000 of the 600000 ms count as used up, which leaves 120000 until the next read. At failed +
  // 119999 the age is 599999 and still fresh; at failed + 120000 it is 600000 and the service is
  // asked again.
  EXPECT_EQ(cache()->fetched_at, failed - 480000);
  EXPECT_EQ(core.team_meeting_template.copy(), "Projekt");
  EXPECT_EQ(refresh(failed + 119999), company);
  EXPECT_EQ(fake.count("GET", "/v1/account"), 2u);

  fake.script("GET", "/v1/account", {Reply::json(200, R"({"email":"a@b.ch"})")});
  // This answer succeeds but names no team, so unlike the failure it clears both the rule and the
  // template.
  EXPECT_EQ(refresh(failed + 120000), std::nullopt);
  EXPECT_EQ(fake.count("GET", "/v1/account"), 3u);
  EXPECT_EQ(core.team_meeting_template.copy(), std::nullopt);
  EXPECT_EQ(stored(), record("a@b.ch")) << "this read leaves the installation record alone";
}

TEST_F(Account, TeamRuleWithAMemberGivenTwiceIsNoRuleWhicheverReadBringsIt) {
  store(record("a@b.ch"));
  const std::string reply =
      R"({"team":{"protocol":{"to":"company","to":"all"},"meetingTemplate":"Projekt"}})";
  fake.script("GET", "/v1/account", {Reply::json(200, reply), Reply::json(200, reply)});
  EXPECT_EQ(refresh(clock.now_millis()), std::nullopt);
  EXPECT_EQ(cache()->setting, std::nullopt);
  EXPECT_EQ(core.team_meeting_template.copy(), "Projekt") << "the rest of the team still counts";

  // Puts a valid rule into the cache first. Without it the empty rule checked below could be left
  // over from the refresh above and would say nothing about fetch_account.
  core::apply_account_settings(core, R"({"protocol":{"to":"all"}})", 0);
  ASSERT_TRUE(run(fetch_account(core)));
  EXPECT_EQ(cache()->setting, std::nullopt);
  EXPECT_EQ(fake.count("GET", "/v1/account"), 2u);
}

TEST_F(Account, FailedFirstReadAnswersNoneDatedBackAsFarAsItGoes) {
  store(record("a@b.ch"));
  fake.script("GET", "/v1/account", {Reply::json(502, "{}")});
  // At time 100 there are no 480000 ms to go back, so the date stops at 0 instead of wrapping
  // below it. An entry without a rule is stored all the same.
  EXPECT_EQ(refresh(100), std::nullopt);
  EXPECT_EQ(cache()->fetched_at, 0u);
  EXPECT_EQ(cache()->setting, std::nullopt);
}

TEST_F(Account, NobodySignedInAsksNothingAndForgetsTheTeam) {
  // Two ways to have nobody: a record without an e-mail, and no record at all.
  for (const bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    if (registered)
      store(record());
    else
      fs::remove(install_file());
    core::apply_account_settings(core, R"({"protocol":{"to":"all"},"meetingTemplate":"Projekt"})",
                                 0);
    const std::uint64_t now = clock.now_millis();
    EXPECT_EQ(refresh(now), std::nullopt);
    // Dated at the full present time, not moved back as after a failure: that nobody is signed in
    // is a complete answer.
    EXPECT_EQ(cache()->fetched_at, now);
    EXPECT_EQ(cache()->setting, std::nullopt);
    EXPECT_EQ(core.team_meeting_template.copy(), std::nullopt);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Account, RefreshTaskTellsThePageOnlyWhenTheRuleChanged) {
  store(record("a@b.ch"));
  fake.script("GET", "/v1/account",
              {Reply::json(200, R"({"team":{"protocol":{"to":"company","domain":"b.ch"}}})")});
  struct Case {
    std::optional<Setting> previous;
    int changes;
  };
  // The service answers with company and b.ch in each case. previous is what the caller knew
  // before, and a difference in either field, or no rule before, counts as a change.
  const Case cases[] = {
      {Setting{"company", "b.ch"}, 0},
      {Setting{"company", std::nullopt}, 1},  // the domain appeared
      {Setting{"all", "b.ch"}, 1},
      {std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // Without this the rule read in the first case would still be fresh and the later ones would
    // not ask the service.
    core.team_share_cache.with([](auto& cache) { cache.reset(); });
    changes = 0;
    run_void(refresh_account_task(app, c.previous, clock.now_millis()));
    // Can be read without waiting, because the notice is given inside the task that run_void has
    // just finished.
    EXPECT_EQ(changes.load(), c.changes) << (c.previous ? c.previous->to : "none");
  }
}

TEST_F(Account, FeatureRefreshTellsThePageOnlyAfterASuccessfulLookup) {
  // Every value the first lookup returns is stored beforehand, so any write would show in the
  // inode numbers.
  Install known = record("a@b.ch");
  known.swiss = "https://zh.node.example.ch";
  known.swissOffered = true;
  store(known);
  const records::Snippets team = {{"mfg", "Mit freundlichen Grüssen"}};
  store::save_team_snippets(dir.path(), team);
  const fs::path snippets_file = dir.path() / "team-snippets.json";
  const ino_t install_before = inode(install_file());
  const ino_t snippets_before = inode(snippets_file);

  // What is stored already: nothing is written, and the page still hears.
  fake.script(
      "GET", "/v1/me",
      {Reply::json(200, R"({"swiss":"https://zh.node.example.ch","swissOffered":true,)"
                        R"("teamSnippets":[{"cue":"mfg","text":"Mit freundlichen Grüssen"}]})")});
  run_void(refresh_features(app));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(inode(install_file()), install_before);
  EXPECT_EQ(inode(snippets_file), snippets_before);

  // A failed lookup changes nothing and tells nobody.
  changes = 0;
  // The body carries an empty list on purpose: a failed reply must not clear the stored snippets.
  fake.script("GET", "/v1/me", {Reply::json(500, R"({"teamSnippets":[]})")});
  run_void(refresh_features(app));
  EXPECT_EQ(stored(), known);
  fake.script("GET", "/v1/me", {Reply::status_only(401)});
  const std::size_t asked = fake.count("GET", "/v1/me");
  run_void(refresh_features(app));
  EXPECT_EQ(fake.count("GET", "/v1/me"), asked + 2) << "one renewal, then it gives up";
  // Covers both failures, the 500 and the 401, since changes was last reset before the first of
  // them.
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(store::load_team_snippets(dir.path()), team);
}

}  // namespace
}  // namespace palvorin::account
