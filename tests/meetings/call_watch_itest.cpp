// The call watch cycle by cycle on a Core over fakes: a scripted microphone
// user, a clock since boot moved by hand, and the bar of a fake shell; the
// detector runs on a real runtime.
#include <gtest/gtest.h>

#include <mutex>

#include "dictation/fake_bar_peers.hpp"
#include "meetings/call_detection.hpp"
#include "test_support/process.hpp"

namespace palvorin::meetings {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct CallWatchTest : dictation::BarFixture {
  // Who uses the microphone now, as find_mic_app would say.
  std::optional<std::string> using_mic() {
    std::lock_guard lock(mu);
    return mic_app;
  }
  void set_app(std::optional<std::string> a) {
    std::lock_guard lock(mu);
    mic_app = std::move(a);
  }

  // The pause and one cycle of the watch.
  void cycle() {
    tick.advance(kWatchCycle);
    calls.watch_cycle();
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }

  std::vector<std::string> offers() {
    std::lock_guard lock(window->mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : window->events) {
      const auto state = nlohmann::json::parse(payload);
      if (state["kind"] == "offer") out.push_back(state["label"]);
    }
    return out;
  }
  // Runs a detector to its end.
  void run(service::Task<void> task) {
    auto done = [](service::Task<void> t) -> service::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    EXPECT_EQ(runtime.block_on(done(std::move(task))), true);
  }
  bool shown() {
    std::lock_guard lock(window->mu);
    return window->shown;
  }
  bool offer_pending() { return core.bar.offer_shown_at.load() != 0; }
  // The detector runs on the runtime: wait for the offer it puts up.
  bool offered(std::size_t count) {
    return eventually([&] { return offers().size() == count && offer_pending(); });
  }
  // Nothing new comes up in the time a detector would need.
  bool no_new_offer(std::size_t count) {
    return !eventually([&] { return offers().size() > count; }, 300ms);
  }
  bool call_ended() {
    return core.app_state.with([](core::AppState& s) { return s.call_ended; });
  }
  void set_detect(bool on) {
    core.app_state.with([&](core::AppState& s) { s.current_settings.detectMeetings = on; });
  }
  void start_meeting() {
    core.app_state.with([](core::AppState& s) {
      s.running_meeting = core::RunningMeeting{{"/data/recordings/m", nullptr}, 1};
    });
  }
  void end_meeting() {
    core.app_state.with([](core::AppState& s) { s.running_meeting.reset(); });
  }

  std::mutex mu;
  std::optional<std::string> mic_app;
  store::ManualTickClock tick;
  std::vector<std::uint64_t> lookups;
  CallDetection calls{app_bar(),
                      CallServices{[this] { return using_mic(); }, runtime.blocking_executor(),
                                   [this](std::chrono::milliseconds limit,
                                          std::uint64_t now) -> service::Task<void> {
                                     EXPECT_EQ(limit, 4000ms);
                                     std::lock_guard lock(mu);
                                     lookups.push_back(now);
                                     co_return;
                                   },
                                   tick, sleeper}};

  dictation::BarApp& app_bar() { return dictation::BarFixture::app; }
};

TEST_F(CallWatchTest, OffersOnceOnTheThirdCycleOfACall) {
  set_app("Teams");
  cycles(2);
  EXPECT_TRUE(no_new_offer(0));
  cycle();
  ASSERT_TRUE(offered(1));
  EXPECT_EQ(offers(),
            std::vector<std::string>{"Call in Teams erkannt. Aufnehmen? Sag vorher Bescheid."});
  EXPECT_EQ(lookups.size(), 1u);
  {
    std::lock_guard lock(window->mu);
    EXPECT_TRUE(window->shown);
    EXPECT_FALSE(window->focused);
    // Top right of the work area, 12 px from its edges.
    EXPECT_EQ(window->position.x, 1920 - 760 - 12);
    EXPECT_EQ(window->position.y, 12);
  }

  cycles(10);
  EXPECT_TRUE(no_new_offer(1));
}

TEST_F(CallWatchTest, AShortCallGetsNoOffer) {
  set_app("Zoom");
  cycle();
  set_app(std::nullopt);
  cycles(5);
  EXPECT_TRUE(no_new_offer(0));
}

TEST_F(CallWatchTest, TheOfferGoesAboutEightSecondsAfterTheCall) {
  set_app("Zoom");
  cycles(3);
  ASSERT_TRUE(offered(1));
  set_app(std::nullopt);
  cycles(2);  // 6 s without the call
  EXPECT_TRUE(offer_pending());
  EXPECT_TRUE(shown());
  cycle();  // 9 s
  EXPECT_FALSE(offer_pending());
  EXPECT_FALSE(shown());
}

TEST_F(CallWatchTest, AnOfferTakenByTheUserIsNotWithdrawnAgain) {
  set_app("Zoom");
  cycles(3);
  ASSERT_TRUE(offered(1));
  // A notice replaced the offer, then the call ends.
  dictation::set_bar_notice(app_bar(), "info", "Hinweis");
  EXPECT_FALSE(offer_pending());
  set_app(std::nullopt);
  cycles(4);
  EXPECT_TRUE(shown());
}

TEST_F(CallWatchTest, ACallThatPausesForLessThanNinetySecondsIsTheSameCall) {
  set_app("Teams");
  cycles(3);
  ASSERT_TRUE(offered(1));
  set_app(std::nullopt);
  cycles(10);  // 30 s: the offer is gone
  EXPECT_FALSE(offer_pending());
  // Another program 30 s later still belongs to the same call.
  set_app("Zoom");
  cycles(5);
  EXPECT_TRUE(no_new_offer(1));

  // After 90 s without any call program a new call begins.
  set_app(std::nullopt);
  cycles(30);
  set_app("Zoom");
  cycles(2);
  EXPECT_TRUE(no_new_offer(1));
  cycle();
  ASSERT_TRUE(offered(2));
  EXPECT_EQ(offers().back(), "Call in Zoom erkannt. Aufnehmen? Sag vorher Bescheid.");
}

TEST_F(CallWatchTest, SwitchingDetectionOffForgetsTheCallAndTouchesNothing) {
  set_app("Teams");
  cycles(3);
  ASSERT_TRUE(offered(1));
  core.app_state.with([](core::AppState& s) { s.call_ended = true; });
  set_detect(false);
  cycles(5);
  EXPECT_EQ(calls.watch_state(), CallWatch{});
  EXPECT_TRUE(offer_pending());
  EXPECT_TRUE(call_ended());

  set_detect(true);
  cycles(2);
  EXPECT_TRUE(no_new_offer(1));
  cycle();
  EXPECT_TRUE(offered(2));
}

TEST_F(CallWatchTest, NoOfferWhileADictationRunsOrItsOriginalIsKept) {
  set_app("Teams");
  start_dictation();
  cycles(5);
  EXPECT_TRUE(no_new_offer(0));
  core.app_state.with([](core::AppState& s) {
    s.running_dictation.reset();
    s.dictation_phase = core::DictationPhase::Idle;
    s.kept_original = core::KeptOriginal{3, "roh"};
  });
  cycles(5);
  EXPECT_TRUE(no_new_offer(0));
  // Once idle, the call that went on meanwhile is offered at the next cycle.
  core.app_state.with([](core::AppState& s) { s.kept_original.reset(); });
  cycle();
  EXPECT_TRUE(offered(1));
}

TEST_F(CallWatchTest, TheDetectorOffersNothingWhenTheCallOrTheQuietIsGone) {
  set_app("Teams");
  cycles(2);
  // The call ends between the watch's look and the detector's.
  auto detector = calls.meeting_detector("Teams");
  set_app(std::nullopt);
  run(std::move(detector));
  start_dictation();
  set_app("Teams");
  run(calls.meeting_detector("Teams"));
  EXPECT_TRUE(offers().empty());
  EXPECT_FALSE(offer_pending());
}

TEST_F(CallWatchTest, TheOfferNamesTheCalendarEventThatRunsNow) {
  const std::uint64_t now = clock.now_millis();
  core.calendar.with([&](core::CalendarCache& cache) {
    cache.events = {
        core::CalendarEvent{.title = "  Straßenfest-Planung mit dem ganzen Quartiersverein  ",
                            .attendees = {},
                            .start = now - 60'000,
                            .end = now + 3'600'000,
                            .has_link = true}};
  });
  set_app("Zoom");
  cycles(3);
  ASSERT_TRUE(offered(1));
  EXPECT_EQ(offers().front(),
            "«Strassenfest-Planung mit dem ganzen Quar…» läuft. Aufnehmen? Sag vorher "
            "Bescheid.");
  EXPECT_EQ(calls.current_call().app, "Zoom");
  EXPECT_EQ(calls.call_app_notice(true).label, "Kopiert. In den Chat einfügen, dann aufnehmen.");
}

TEST_F(CallWatchTest, DuringAMeetingAnEndedCallRaisesCallOverAndItsReturnLowersIt) {
  start_meeting();
  set_app("Zoom");
  cycle();
  set_app(std::nullopt);
  cycles(6);  // 18 s
  EXPECT_FALSE(call_ended());
  cycle();  // 21 s
  EXPECT_TRUE(call_ended());
  set_app("Zoom");
  cycle();
  EXPECT_FALSE(call_ended());
  EXPECT_TRUE(no_new_offer(0));

  // The meeting ends while the call goes on: the call had its chance.
  end_meeting();
  cycles(5);
  EXPECT_TRUE(no_new_offer(0));
}

TEST_F(CallWatchTest, AMeetingWithoutACallNeverSaysTheCallIsOver) {
  start_meeting();
  cycles(20);
  EXPECT_FALSE(call_ended());
  // A call seen before the meeting began does not count for it.
  end_meeting();
  set_app("Zoom");
  cycle();
  set_app(std::nullopt);
  start_meeting();
  cycles(10);
  EXPECT_FALSE(call_ended());
}

}  // namespace
}  // namespace palvorin::meetings
