/*
 * Exercises the life of a stored calendar link: how it is shown as JSON, how the background task
 * refreshes events from it, and how a disconnect revokes and removes it. The tests plant a link
 * where they need one, run the code and then compare the requests both fakes saw, the entry on
 * disk and the cache in the core. A disconnect raises the cache's generation by one, and a refresh
 * still under way must not write after that. The test of that race holds a reply back,
 * disconnects, and then releases it.
 */
#include "account/calendar_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "calendar_fixture.hpp"
#include "records/views.hpp"

namespace palvorin::account {
namespace {

using core::CalendarCache;
using fakes::Reply;
using namespace std::chrono_literals;

using CalendarLink = CalendarFixture;

std::filesystem::path link_file(const core::Core& core) {
  return store::secret_entry_path(core.install_entry.provider(), store::kCalendarEntry);
}

TEST_F(CalendarLink, StateShowsTheStoredLink) {
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* json;
  } cases[] = {
      {"none", [] {}, R"({"connected":false,"email":"","broken":false})"},
      {"connected", [&] { plant_link(); },
       R"({"connected":true,"email":"me@example.ch","broken":false})"},
      {"broken", [&] { plant_link("google", true); },
       R"({"connected":true,"email":"me@example.ch","broken":true})"},
      {"another provider", [&] { plant_link("microsoft"); },
       R"({"connected":true,"email":"me@example.ch","broken":false})"},
      {"no refresh token", [&] { plant_link("google", false, ""); },
       R"({"connected":false,"email":"","broken":false})"},
      {"unreadable",
       [&] {
         // Half a JSON object is written past save_calendar_link; it must read as not connected
         // instead of failing.
         ASSERT_TRUE(
             store::write_secret_text(core.install_entry.provider(), "calendar", "{\"provider\":"));
       },
       R"({"connected":false,"email":"","broken":false})"},
      {"odd address",
       [&] {
         ASSERT_TRUE(store::save_calendar_link(core.install_entry,
                                               {"google", "\"Zoë\"@example.ch", "r", false}));
       },
       R"({"connected":true,"email":"\"Zoë\"@example.ch","broken":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one core, so the entry left by the case before has to go first.
    store::delete_secret_entry(core.install_entry.provider(), store::kCalendarEntry);
    c.plant();
    EXPECT_EQ(records::calendar_state_json(calendar_link_view(core)), c.json);
  }
}

// Events fetched at 5 s are fresh until 305 s. By then the token, which expires at 65 s, is no
// longer usable, so the pass at 305 s asks for a new one, is refused and marks the link broken.
// The passes after it send nothing.
TEST_F(CalendarLink, RefreshTaskPassesEveryMinuteAndReportsOnlyTheBreak) {
  plant_link();
  // The first token lives a minute; the next request for one is refused.
  fake.script("POST", std::string(kCalendarTokenPath),
              {Reply::json(200, R"({"accessToken":"acc","expiresIn":60})"),
               Reply::json(400, R"({"message":"nein"})")});
  script_events({Reply::json(200, events_reply())});

  struct Pass {
    std::uint64_t at;  // seconds since the start
    std::size_t tokens, events, changed;
    bool operator==(const Pass&) const = default;
  };
  const std::uint64_t started = clock.now_millis();
  std::vector<std::chrono::milliseconds> waits;
  std::vector<Pass> passes;
  std::size_t changed = 0;
  struct Stop {};
  // Takes the place of the task's waiting and moves the test clock on at once instead of sleeping.
  // Counts are taken at the start of a wait, so they show the pass just ended; the first wait has
  // no pass before it. The lambda refers to the test's locals, so the task has to end before they
  // go.
  RefreshTaskHooks hooks{[&](std::chrono::milliseconds d) -> service::Task<void> {
                           if (!waits.empty())
                             passes.push_back({(clock.now_millis() - started) / 1000,
                                               token_requests(), event_requests(), changed});
                           waits.push_back(d);
                           // The twelfth wait ends the task by an exception, which leaves eleven
                           // recorded passes.
                           if (waits.size() == 12) throw Stop{};
                           clock.advance(d);
                           co_return;
                         },
                         [&] { ++changed; }};
  auto task = start(calendar_refresh_task(core, settings, hooks));
  EXPECT_FALSE(task.get());  // ended by the last wait

  EXPECT_EQ(waits.front(), 5s);
  EXPECT_EQ(std::vector(waits.begin() + 1, waits.end()),
            std::vector<std::chrono::milliseconds>(11, 60s));
  const std::vector<Pass> expected = {
      {5, 1, 1, 0},   {65, 1, 1, 0},  {125, 1, 1, 0}, {185, 1, 1, 0}, {245, 1, 1, 0},
      {305, 2, 1, 1},  // five minutes after the first refresh began
      {365, 2, 1, 1}, {425, 2, 1, 1}, {485, 2, 1, 1}, {545, 2, 1, 1}, {605, 2, 1, 1},
  };
  EXPECT_EQ(passes, expected);
  EXPECT_TRUE(stored_link()->broken);
}

TEST_F(CalendarLink, DisconnectWithoutALinkAsksNobody) {
  // The fields are events, access token, its expiry, the fetch stamp, the try stamp and the
  // generation, which rises here from 4 to 5 although there was no link to remove.
  set_cache({{an_event("alt")}, "acc", kNow + 3600000, kNow, kNow, 4});
  EXPECT_EQ(records::calendar_state_json(run(calendar_disconnect(core, settings))),
            R"({"connected":false,"email":"","broken":false})");
  EXPECT_TRUE(google.requests().empty());
  EXPECT_TRUE(fake.requests().empty());
  const CalendarCache after = cache();
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.generation, 5u);
}

TEST_F(CalendarLink, DisconnectRevokesDeletesAndEmptiesTheCache) {
  google.script("POST", "/revoke", {Reply::json(200, "{}")});
  // Neither a broken link nor another provider's name keeps the revocation from being sent.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    plant_link(broken ? "google" : "microsoft", broken);
    set_cache({{an_event("alt")}, "acc", kNow + 3600000, kNow, kNow, 0});
    EXPECT_EQ(records::calendar_state_json(run(calendar_disconnect(core, settings))),
              R"({"connected":false,"email":"","broken":false})");
    const auto revoked = google.requests().back();
    EXPECT_EQ(revoked.method, "POST");
    EXPECT_EQ(revoked.path, "/revoke");
    EXPECT_EQ(revoked.header("Content-Type"), "application/x-www-form-urlencoded");
    // A bare plus would be read as a space by a form decoder, so + is sent as %2B and / as %2F.
    EXPECT_EQ(revoked.body, "token=refresh%2Btok%2F1");
    EXPECT_FALSE(std::filesystem::exists(link_file(core)));
    const CalendarCache after = cache();
    EXPECT_TRUE(after.events.empty());
    EXPECT_FALSE(after.access_token);
    EXPECT_EQ(after.token_expires_at, 0u);
    EXPECT_EQ(after.fetched_at, 0u);
    EXPECT_EQ(after.tried_at, 0u);
    EXPECT_EQ(after.generation, 1u);
  }
  EXPECT_TRUE(fake.requests().empty());

  // A link stored afterwards is looked up at once.
  plant_link();
  script_token(200, R"({"accessToken":"acc"})");
  script_events({Reply::json(200, events_reply())});
  // One millisecond later is enough because the disconnect cleared both stamps; left at kNow they
  // would hold the request back.
  lookup(kNow + 1);
  EXPECT_EQ(event_requests(), 1u);
}

struct HungRevocation : CalendarFixture {
  HungRevocation() : CalendarFixture(1s) {}
};

TEST_F(HungRevocation, DisconnectEndsWithTheProvidersTimeOut) {
  plant_link();
  google.script("POST", "/revoke", {Reply::json(200, "{}").held()});
  const auto began = std::chrono::steady_clock::now();
  const auto state = run(calendar_disconnect(core, settings));
  const auto took = std::chrono::steady_clock::now() - began;
  google.release();
  EXPECT_FALSE(state.connected);
  // The lower bound shows that the disconnect did wait for the provider; the upper one, under the
  // fixture's default of five seconds, shows that the one-second client timeout ended the wait.
  // The link is deleted all the same.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(std::filesystem::exists(link_file(core)));
}

TEST_F(CalendarLink, ADisconnectDuringARefreshLeavesTheCacheEmpty) {
  plant_link();
  script_token(200, R"({"accessToken":"acc"})");
  script_events({Reply::json(200, events_reply()).held()});
  google.script("POST", "/revoke", {Reply::json(200, "{}")});
  auto refreshing = start(refresh_calendar_events(core.api, core, kNow, settings));
  // The disconnect must come while the events request is open; without this wait it could run
  // before the refresh had sent anything.
  ASSERT_TRUE(google.wait_for_count("GET", std::string(kCalendarEventsPath), 1));
  (void)run(calendar_disconnect(core, settings));
  google.release();
  ASSERT_TRUE(refreshing.get());
  const CalendarCache after = cache();
  EXPECT_TRUE(after.events.empty());
  EXPECT_FALSE(after.access_token);
  EXPECT_EQ(after.fetched_at, 0u);
  EXPECT_EQ(after.tried_at, 0u);
  EXPECT_FALSE(std::filesystem::exists(link_file(core)));
}

}  // namespace
}  // namespace palvorin::account
