/*
 * Checks the two ways to fresh events: refresh_calendar_events, which fetches whatever their age,
 * and calendar_events, which first decides from the cache's stamps whether to fetch and gives up
 * after its timeout. A fetch trades the stored refresh token for an access token at the service,
 * unless the cached one has over a minute left, and then asks the provider for events. The tests
 * set up link and cache, pass the time in as a number and compare requests and cache afterwards.
 * tried_at moves when a fetch starts, fetched_at when events arrive, which tells failed tries
 * apart.
 */
#include "account/calendar_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "account/calendar_link.hpp"
#include "calendar_fixture.hpp"

namespace palvorin::account {
namespace {

using core::CalendarCache;
using fakes::Reply;
using namespace std::chrono_literals;

// Turns a plus into a space and %XX into its byte: for "%2B" the index is 0, 0 + 2 is under the
// length 3, and "2B" becomes a plus. A percent sign with fewer than two characters after it is
// copied as it stands; two characters that do not start with a hex number make std::stoi throw.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps the order and any duplicates, which a map would lose, so a test can compare the whole
// query. The target must have a question mark; without one, npos + 1 wraps to 0 and the path is
// read as part of the query.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view query = std::string_view(target).substr(target.find('?') + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no & after it: for "a=1" the size is 3 and the pair would take 4, so min
    // stops at 3.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
  }
  return out;
}

using CalendarLookup = CalendarFixture;

TEST_F(CalendarLookup, WithoutAUsableLinkDropsTheEventsAndAsksNobody) {
  const struct {
    const char* what;
    bool plant;
    const char* provider;
    bool broken;
    const char* refresh_token;
  } cases[] = {
      {"no link", false, "google", false, kRefreshToken},
      {"another provider", true, "microsoft", false, kRefreshToken},
      {"broken", true, "google", true, kRefreshToken},
      {"no refresh token", true, "google", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::delete_secret_entry(core.install_entry.provider(), store::kCalendarEntry);
    if (c.plant) plant_link(c.provider, c.broken, c.refresh_token);
    // Stamps 400 s old are past both the five minutes and the 30 s, so a lookup with a usable link
    // would send requests here. The stamps stay as they were because no fetch was tried.
    set_cache({{an_event("alt")}, "old-token", kNow + 3600000, kNow - 400000, kNow - 400000, 0});
    lookup(kNow);
    const CalendarCache after = cache();
    EXPECT_TRUE(after.events.empty());
    EXPECT_FALSE(after.access_token);
    EXPECT_EQ(after.fetched_at, kNow - 400000);
    EXPECT_EQ(after.tried_at, kNow - 400000);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(CalendarLookup, AsksForTheTokenAndTheEventsExactly) {
  plant_link();
  script_token(200, R"({"accessToken":"acc-1","expiresIn":3600,"scope":"x"})");
  script_events({Reply::json(200, events_reply())});
  refresh(kNow);

  const auto asked = fake.requests();
  ASSERT_EQ(asked.size(), 2u);  // the registration, then the token
  EXPECT_EQ(asked[1].method, "POST");
  EXPECT_EQ(asked[1].path, kCalendarTokenPath);
  EXPECT_EQ(asked[1].body, R"({"refreshToken":"refresh+tok/1"})");
  EXPECT_EQ(asked[1].header("Authorization"), "Bearer i.t");

  const auto sent = google.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, kCalendarEventsPath);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"timeMin", "2024-03-01T08:00:00Z"},
      {"timeMax", "2024-03-01T11:00:00Z"},
      {"singleEvents", "true"},
      {"orderBy", "startTime"},
      {"maxResults", "50"},
      {"maxAttendees", "100"},
      {"timeZone", "UTC"},
      {"fields",
       "items(summary,status,eventType,start,end,hangoutLink,location,description,"
       "conferenceData/entryPoints(entryPointType,uri),"
       "attendees(email,displayName,self,resource,responseStatus))"},
  };
  EXPECT_EQ(query_of(sent[0].target), expected);
  // header() gives one value, so a second Authorization header would go unnoticed without this
  // count.
  EXPECT_EQ(std::count_if(sent[0].headers.begin(), sent[0].headers.end(),
                          [](const auto& h) { return h.first == "Authorization"; }),
            1);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer acc-1");

  const CalendarCache after = cache();
  EXPECT_EQ(after.events, std::vector{an_event("Planung")});
  EXPECT_EQ(after.access_token, "acc-1");
  EXPECT_EQ(after.token_expires_at, kNow + 3600000);
  EXPECT_EQ(after.fetched_at, kNow);
  EXPECT_EQ(after.tried_at, kNow);
}

TEST_F(CalendarLookup, ReusesFreshEventsForFiveMinutesAndWaitsHalfAMinuteAfterAFailure) {
  plant_link();
  // A day's lifetime keeps the one token good for the whole test, so the counts of event requests
  // depend on the stamps alone.
  script_token(200, R"({"accessToken":"acc","expiresIn":86400})");
  script_events({Reply::json(200, events_reply())});
  lookup(kNow);
  ASSERT_EQ(event_requests(), 1u);
  lookup(kNow + 200000);
  // At 299999 ms the events are still fresh; at exactly 300000 ms they are not.
  lookup(kNow + 299999);
  EXPECT_EQ(event_requests(), 1u);
  lookup(kNow + 300000);
  EXPECT_EQ(event_requests(), 2u);

  // Without events younger than five minutes, a failed refresh holds the
  // next one back for 30 s from its start.
  script_events({Reply::status_only(503)});
  const std::uint64_t failed_at = kNow + 700000;
  lookup(failed_at);
  ASSERT_EQ(event_requests(), 3u);
  lookup(failed_at + 20000);
  lookup(failed_at + 29999);
  EXPECT_EQ(event_requests(), 3u);
  lookup(failed_at + 30000);
  EXPECT_EQ(event_requests(), 4u);
  EXPECT_EQ(cache().fetched_at, kNow + 300000);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(CalendarLookup, ReusesAnAccessTokenUntilAMinuteBeforeItExpires) {
  plant_link();
  script_events({Reply::json(200, R"({"items":[]})")});
  script_token(200, R"({"accessToken":"new"})");
  // More than a minute must be left: 61000 ms keeps the token, exactly 60000 ms does not.
  const struct {
    std::uint64_t expires_in_ms;
    const char* used;
  } cases[] = {{61000, "cached"}, {60000, "new"}, {1000, "new"}};
  for (const auto& c : cases) {
    set_cache({{}, "cached", kNow + c.expires_in_ms, 0, 0, 0});
    refresh(kNow);
    EXPECT_EQ(google.requests().back().header("Authorization"), std::string("Bearer ") + c.used)
        << c.expires_in_ms;
  }
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(CalendarLookup, HoldsTheTokenLifetimeToOneMinuteToOneDay) {
  plant_link();
  script_events({Reply::json(200, R"({"items":[]})")});
  // Whole numbers from 0 up are held between 60 and 86400 s: 30 becomes 60, 100000 becomes 86400.
  // A negative number, a fraction, 60.0, a string, null or a missing member counts as an hour.
  const struct {
    const char* expires_in;
    std::uint64_t lifetime_ms;
  } cases[] = {
      {"30", 60000},        {"0", 60000},      {"100000", 86400000}, {"86400", 86400000},
      {"600", 600000},      {"-5", 3600000},   {"12.5", 3600000},    {"60.0", 3600000},
      {"\"600\"", 3600000}, {"null", 3600000}, {nullptr, 3600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in ? c.expires_in : "missing");
    // Otherwise a long-lived token from the case before would be reused and the new lifetime not
    // read.
    set_cache({});
    script_token(200, std::string(R"({"accessToken":"acc")") +
                          (c.expires_in ? std::string(R"(,"expiresIn":)") + c.expires_in : "") +
                          "}");
    refresh(kNow);
    EXPECT_EQ(cache().token_expires_at, kNow + c.lifetime_ms);
  }
  // A lifetime of 30 s is taken as 60 s, which the next refresh already
  // replaces.
  script_token(200, R"({"accessToken":"short","expiresIn":30})");
  set_cache({});
  refresh(kNow);
  const auto before = token_requests();
  // Same time again: 60000 ms are left, which is not more than a minute, so a second token is
  // fetched.
  refresh(kNow);
  EXPECT_EQ(token_requests(), before + 1);
}

TEST_F(CalendarLookup, AReplyWithoutAUsableTokenChangesOnlyTheTryStamp) {
  plant_link();
  for (const char* reply : {R"({"accessToken":""})", R"({"accessToken":5})", R"({})", R"([])"}) {
    SCOPED_TRACE(reply);
    script_token(200, reply);
    // The token expires at kNow and so has to be replaced. The stamps 1 and 2 differ so that a
    // mix-up of the two would show.
    set_cache({{an_event("alt")}, "expired", kNow, 1, 2, 0});
    refresh(kNow);
    const CalendarCache after = cache();
    EXPECT_EQ(after.events, std::vector{an_event("alt")});
    EXPECT_EQ(after.access_token, "expired");  // kept until a new one replaces it
    EXPECT_EQ(after.fetched_at, 1u);
    EXPECT_EQ(after.tried_at, kNow);
  }
  EXPECT_EQ(event_requests(), 0u);
}

TEST_F(CalendarLookup, ARefusedRefreshTokenBreaksTheLinkAndStopsLaterRequests) {
  plant_link();
  script_token(400, R"({"message":"invalid_grant"})");
  set_cache({{an_event("alt")}, std::nullopt, 0, kNow - 400000, kNow - 400000, 0});
  lookup(kNow);

  const auto link = stored_link();
  ASSERT_TRUE(link);
  // Provider, address and token stay as stored; the flag alone changes, so the link can still be
  // shown with its address.
  EXPECT_EQ(*link, (records::CalendarLink{"google", "me@example.ch", kRefreshToken, true}));
  const auto shown = calendar_link_view(core);
  EXPECT_TRUE(shown.connected && shown.broken);
  CalendarCache after = cache();
  EXPECT_TRUE(after.events.empty());
  EXPECT_FALSE(after.access_token);

  const auto asked = fake.requests().size();
  // One and two hours later neither the events' age nor the 30 s pause holds a request back; the
  // broken flag does.
  lookup(kNow + 3600000);
  lookup(kNow + 7200000);
  EXPECT_EQ(fake.requests().size(), asked);
  EXPECT_EQ(event_requests(), 0u);
}

TEST_F(CalendarLookup, AServiceFailureKeepsTheLinkAndTheEvents) {
  plant_link();
  // A 503 says nothing about the refresh token, so unlike the 400 above it must not break the
  // link.
  script_token(503, R"({"message":"later"})");
  set_cache({{an_event("alt")}, std::nullopt, 0, kNow - 400000, kNow - 400000, 0});
  lookup(kNow);
  EXPECT_FALSE(stored_link()->broken);
  const CalendarCache after = cache();
  EXPECT_EQ(after.events, std::vector{an_event("alt")});
  EXPECT_EQ(after.fetched_at, kNow - 400000);
  EXPECT_EQ(after.tried_at, kNow);
  EXPECT_EQ(event_requests(), 0u);
}

TEST_F(CalendarLookup, ARefusedAccessTokenIsReplacedOnce) {
  plant_link();
  script_token(200, R"({"accessToken":"acc"})");

  // Refused once: a new token, the events asked again and stored.
  set_cache({{an_event("alt")}, "stale", kNow + 3600000, 0, 0, 0});
  script_events({Reply::status_only(401), Reply::json(200, events_reply("Neu"))});
  refresh(kNow);
  EXPECT_EQ(token_requests(), 1u);
  ASSERT_EQ(event_requests(), 2u);
  EXPECT_EQ(google.requests()[0].header("Authorization"), "Bearer stale");
  EXPECT_EQ(google.requests()[1].header("Authorization"), "Bearer acc");
  EXPECT_EQ(cache().events, std::vector{an_event("Neu")});

  // Refused twice: the refresh ends with the events it had.
  script_events({Reply::status_only(401)});
  // Counting on from one token and two event requests: no token is cached, so one is fetched (2)
  // and refused (3 event requests), then replaced once (3) and refused again (4). There is no
  // second replacement within the same refresh.
  set_cache({{an_event("alt")}, std::nullopt, 0, 7, 7, 0});
  refresh(kNow);
  EXPECT_EQ(token_requests(), 3u);
  EXPECT_EQ(event_requests(), 4u);
  const CalendarCache after = cache();
  EXPECT_EQ(after.events, std::vector{an_event("alt")});
  EXPECT_EQ(after.fetched_at, 7u);
  EXPECT_EQ(after.access_token, "acc");
}

TEST_F(CalendarLookup, UnreadableEventRepliesKeepTheEventsAndAReplyWithoutItemsEmptiesThem) {
  plant_link();
  script_token(200, R"({"accessToken":"acc"})");
  // The 302 carries a readable list of events, yet its status alone rules it out.
  for (auto reply : {Reply::status_only(500), Reply::status_only(403),
                     Reply::json(200, "nicht json"), Reply::json(302, events_reply())}) {
    SCOPED_TRACE(reply.status);
    script_events({reply});
    set_cache({{an_event("alt")}, std::nullopt, 0, 7, 7, 0});
    refresh(kNow);
    EXPECT_EQ(cache().events, std::vector{an_event("alt")});
    EXPECT_EQ(cache().fetched_at, 7u);
  }
  // A 200 with an object but no items counts as an empty calendar, so it clears the events and
  // moves the fetch stamp.
  script_events({Reply::json(200, R"({"kind":"calendar#events"})")});
  set_cache({{an_event("alt")}, std::nullopt, 0, 7, 7, 0});
  refresh(kNow);
  EXPECT_TRUE(cache().events.empty());
  EXPECT_EQ(cache().fetched_at, kNow);
}

TEST_F(CalendarLookup, ALookupGivesUpAtItsTimeOutAndKeepsOnlyItsTryStamp) {
  plant_link();
  fake.script("POST", std::string(kCalendarTokenPath),
              {Reply::json(200, R"({"accessToken":"acc"})").held()});
  // The expired token forces a token request, whose reply is held back, so the lookup waits until
  // its own limit of 4 s.
  set_cache({{an_event("alt")}, "expired", kNow - 1000, kNow - 400000, kNow - 400000, 0});
  const auto began = std::chrono::steady_clock::now();
  lookup(kNow, 4s);
  const auto took = std::chrono::steady_clock::now() - began;
  fake.release();
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6s);
  const CalendarCache after = cache();
  EXPECT_EQ(after.events, std::vector{an_event("alt")});
  EXPECT_EQ(after.access_token, "expired");
  EXPECT_EQ(after.token_expires_at, kNow - 1000);
  EXPECT_EQ(after.fetched_at, kNow - 400000);
  // The stamp is set before the token reply arrives, so it stays even when the lookup is cut off.
  EXPECT_EQ(after.tried_at, kNow);
  EXPECT_EQ(event_requests(), 0u);
}

TEST_F(CalendarLookup, ARefreshBegunBeforeTheLinkWasReplacedWritesNothing) {
  plant_link();
  script_token(200, R"({"accessToken":"acc"})");
  script_events({Reply::json(200, events_reply("Vom alten Kalender")).held()});
  auto refreshing = start(refresh_calendar_events(core.api, core, kNow, settings));
  ASSERT_TRUE(google.wait_for_count("GET", std::string(kCalendarEventsPath), 1));
  // A new link is stored meanwhile; the old refresh token is refused at last.
  plant_link("google", false, "refresh-neu");
  // Raises the generation from 0 to 1. The refresh began under 0, so its late reply must not be
  // stored for the new link.
  forget_calendar_events(core);
  google.release();
  refreshing.get();
  const CalendarCache after = cache();
  EXPECT_TRUE(after.events.empty());
  EXPECT_FALSE(after.access_token);
  EXPECT_EQ(after.fetched_at, 0u);
  EXPECT_EQ(after.tried_at, 0u);
  EXPECT_EQ(after.generation, 1u);

  // Neither does a refused refresh token mark the new link broken.
  fake.script("POST", std::string(kCalendarTokenPath),
              {Reply::json(400, R"({"message":"nein"})").held()});
  set_cache({});
  plant_link();
  auto refused = start(refresh_calendar_events(core.api, core, kNow, settings));
  ASSERT_TRUE(fake.wait_for_count("POST", std::string(kCalendarTokenPath), 2));
  // No forget_calendar_events follows this time, so the generation does not rise and cannot be
  // what keeps the refusal off the new link.
  plant_link("google", false, "refresh-neu");
  fake.release();
  refused.get();
  EXPECT_FALSE(stored_link()->broken);
  EXPECT_EQ(stored_link()->refreshToken, "refresh-neu");
}

}  // namespace
}  // namespace palvorin::account
