// A Core whose service client talks to a fake service that knows this
// installation, with a second fake on loopback standing in for the calendar
// provider (events and token revocation), and a calendar link to plant.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "account/calendar_lookup.hpp"
#include "store/install.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::account {

inline constexpr std::uint64_t kNow = 1709280000000;  // 2024-03-01T08:00:00Z
// The plus and the slash must be escaped in a form body, so the revocation test can tell an
// encoded token from a raw one.
inline constexpr const char* kRefreshToken = "refresh+tok/1";

// WithFakeService stands before FakeCore in the base list because bases are built in that order
// and FakeCore's constructor already takes fake.base_url().
struct CalendarFixture : ::testing::Test, core::WithFakeService, core::FakeCore {
  fakes::FakeService google;
  CalendarSettings settings;

  // The timeout goes to the client for the provider; lookup takes one of its own. The scripted
  // install reply lets a request that needs a registration go through, and its id and token return
  // later as "Bearer i.t".
  explicit CalendarFixture(std::chrono::milliseconds google_timeout = std::chrono::seconds(5))
      : core::FakeCore(fake.base_url(), 4) {
    fake.script("POST", "/v1/install",
                {fakes::Reply::json(200, R"({"installId":"i","token":"t"})")});
    settings.google_client = service::HttpClient::build({.timeout = google_timeout}).value();
    settings.api_base = google.base_url();
    settings.revocation_url = google.base_url() + "/revoke";
  }

  // A failed ASSERT_TRUE returns from this helper, not from the test that called it. Planting
  // again replaces the link stored before.
  void plant_link(std::string provider = "google", bool broken = false,
                  std::string refresh_token = kRefreshToken) {
    ASSERT_TRUE(store::save_calendar_link(core.install_entry, {std::move(provider), "me@example.ch",
                                                               std::move(refresh_token), broken}));
  }
  std::optional<records::CalendarLink> stored_link() const {
    return store::read_calendar_link(core.install_entry.provider());
  }

  void script_token(int status, std::string body) {
    fake.script("POST", std::string(kCalendarTokenPath),
                {fakes::Reply::json(status, std::move(body))});
  }
  // Scripting a path again replaces its earlier replies, and the last reply keeps answering
  // further requests.
  void script_events(std::vector<fakes::Reply> replies) {
    google.script("GET", std::string(kCalendarEventsPath), std::move(replies));
  }
  std::size_t token_requests() const { return fake.count("POST", std::string(kCalendarTokenPath)); }
  std::size_t event_requests() const {
    return google.count("GET", std::string(kCalendarEventsPath));
  }

  core::CalendarCache cache() { return core.calendar.copy(); }
  void set_cache(core::CalendarCache c) {
    core.calendar.with([&](core::CalendarCache& cache) { cache = std::move(c); });
  }

  template <class T>
  T run(service::Task<T> task) {
    auto result = runtime.block_on(std::move(task));
    if (!result) throw std::runtime_error("task ended without a result");
    return std::move(*result);
  }
  // Gives a void task a value: true means that it ran to its end, while a task ended by an
  // exception leaves get() false.
  static service::Task<bool> finished(service::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  void run(service::Task<void> task) { (void)run(finished(std::move(task))); }
  // Starts the task on the runtime; get() on the handle waits for its end.
  service::TaskHandle<bool> start(service::Task<void> task) {
    return runtime.spawn(finished(std::move(task)));
  }
  // Does not look at the age of the cached events, unlike lookup below.
  void refresh(std::uint64_t now) { run(refresh_calendar_events(core.api, core, now, settings)); }
  void lookup(std::uint64_t now, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    run(calendar_events(timeout, core.api, core, now, settings));
  }
};

// One event from 08:00 to 09:00 on 1 March 2024 with a meeting link.
inline std::string events_reply(const std::string& title = "Planung") {
  // The title is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  return R"({"items":[{"summary":")" + title +
         R"(","start":{"dateTime":"2024-03-01T08:00:00Z"},"end":{"dateTime":"2024-03-01T09:00:00Z"},)"
         R"("hangoutLink":"https://meet.google.com/abc"}]})";
}

// What events_reply parses to for the same title: no attendees, one hour (3600000 ms) and the link
// flag set.
inline core::CalendarEvent an_event(const std::string& title) {
  return {title, {}, kNow, kNow + 3600000, true};
}

}  // namespace palvorin::account
