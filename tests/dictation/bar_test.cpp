/*
 * Follows the dictation bar from pure helpers (JSON, position, start time, folder id) to its
 * behaviour with a fake window and fake peers. Pushing a state places and shows the window, sends
 * the JSON and raises a generation counter. User actions arrive by name through handle_bar_action,
 * which reads the core state and calls the peers, whose log records the order. Notice timers
 * compare their generation and dictation number with the current ones before they hide anything.
 * Tests clear the log or the window events between cases so that each comparison sees just its own
 * calls.
 */
#include "dictation/bar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dictation/fake_bar_peers.hpp"
#include "dictation/hotkey.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/shell.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::dictation {
namespace {
using platform::Monitor;
using platform::PixelRect;

TEST(OverlayStateJson, MembersInOrderCompact) {
  // The whole text is compared, so member order and the absence of blanks count. Unset optionals
  // are written as null rather than left out, and quotes are escaped while angle brackets stay.
  EXPECT_EQ(dictation::overlay_state_json(OverlayState{.kind = "rec",
                                                       .label = "Hört zu <b>\"x\"</b>",
                                                       .started_at = 1700000000123,
                                                       .paused = true,
                                                       .id = "1700000000000-0000abcd"}),
            R"({"kind":"rec","label":"Hört zu <b>\"x\"</b>","startedAt":1700000000123,)"
            R"("action":null,"formulate":null,"controls":false,"paused":true,"allow":false,)"
            R"("offer":false,"id":"1700000000000-0000abcd"})");
  EXPECT_EQ(
      dictation::overlay_state_json(OverlayState{.kind = "rewrite",
                                                 .label = "Umgeschrieben",
                                                 .action = "Original",
                                                 .formulate = true,
                                                 .controls = true,
                                                 .allow = true,
                                                 .offer = true}),
      R"({"kind":"rewrite","label":"Umgeschrieben","startedAt":0,"action":"Original",)"
      R"("formulate":true,"controls":true,"paused":false,"allow":true,"offer":true,"id":""})");
}

TEST(BarPosition, CentredAboveTheBottomOrTopRightForAnOffer) {
  struct Case {
    PixelRect work;
    double scale;
    bool offer;
    std::pair<int, int> at;
  } cases[] = {
      {{0, 0, 1280, 1000}, 1.25, false, {260, 1000 - 80 - 40}},
      {{0, 0, 1280, 1000}, 1.25, true, {505, 15}},
      {{0, 0, 1281, 1000}, 1.0, false, {260, 1000 - 80 - 32}},
      {{1920, 24, 1280, 1000}, 2.0, false, {1920 + 260, 24 + 1000 - 80 - 64}},
      {{0, 0, 1280, 1000}, std::nan(""), true, {520, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation::bar_position(c.work, c.scale, 760, 80, c.offer), c.at)
        << c.work.width << " " << c.scale;
}

TEST(ClockStart, NowLessTheRecordedTime) {
  // Seconds become milliseconds: 10000 - 5500 = 4500. A recording longer than the clock value
  // stops at 0 instead of wrapping, and infinity does the same. Not-a-number and negative times
  // subtract nothing.
  EXPECT_EQ(dictation::clock_start(10'000, 5.5), 4'500u);
  EXPECT_EQ(dictation::clock_start(1'000, 2.0), 0u);
  EXPECT_EQ(dictation::clock_start(10'000, std::nan("")), 10'000u);
  EXPECT_EQ(dictation::clock_start(10'000, -3.0), 10'000u);
  EXPECT_EQ(dictation::clock_start(10'000, std::numeric_limits<double>::infinity()), 0u);
}

TEST(RecordingId, TheFolderName) {
  EXPECT_EQ(dictation::recording_id_from_folder("/d/recordings/1700000000000-0000abcd"),
            "1700000000000-0000abcd");
  EXPECT_EQ(dictation::recording_id_from_folder("/"), "");
  // The id goes into JSON, so a broken byte in the folder name is replaced to keep the text valid
  // UTF-8.
  EXPECT_EQ(dictation::recording_id_from_folder(std::string("/d/a\xff")), "a\xEF\xBF\xBD");
}

// The shortcut shown is the dictation hotkey with Shift added: Control+Alt+Space becomes
// Strg+Alt+Umschalt+Leertaste. Without a registered hotkey the action is the bare word, and
// notices of kind info have none.
TEST_F(BarFixture, RewriteNoticeCarriesTheOriginalShortcut) {
  dictation::set_bar_notice(app, "rewrite", "Umgeschrieben");
  core.app_state.with([](core::AppState& s) {
    s.dictation_hotkey = *platform::parse_shortcut("Control+Alt+Space");
  });
  dictation::set_bar_notice(app, "rewrite", "Umgeschrieben");
  dictation::set_bar_notice(app, "info", "Hallo");
  const auto states = pushed();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0]["action"], "Original");
  EXPECT_EQ(states[1]["action"], "Original  Strg+Alt+Umschalt+Leertaste");
  EXPECT_TRUE(states[2]["action"].is_null());
}

TEST_F(BarFixture, PushWithdrawsOffersEmptiesRegionsAndCountsGenerations) {
  set_rects({{1, 2, 3, 4}});
  core.bar.offer_shown_at = 77;
  // A push that is itself an offer keeps the pending stamp, and its buttons keep the click
  // regions.
  dictation::push_overlay_state(app, OverlayState{.kind = "offer", .label = "?", .offer = true});
  EXPECT_EQ(core.bar.offer_shown_at.load(), 77u);
  EXPECT_EQ(rects().size(), 1u);
  // A push without the offer flag withdraws the offer by setting the stamp to 0. The regions
  // survive because this state has controls.
  dictation::push_overlay_state(app, OverlayState{.kind = "meeting", .controls = true});
  EXPECT_EQ(core.bar.offer_shown_at.load(), 0u);
  EXPECT_EQ(rects().size(), 1u);
  // Paused alone is no button.
  dictation::push_overlay_state(app, OverlayState{.kind = "rec", .paused = true});
  EXPECT_TRUE(rects().empty());
  EXPECT_EQ(core.bar.generation.load(), 3u);
  EXPECT_TRUE(window->shown);
  EXPECT_FALSE(window->focused);
}

// The monitor under the pointer decides the place, and its origin is added: 1920 + 260 = 2180 and
// 24 + 1000 - 80 - 40 = 904. An offer lands at 1920 + 505 = 2425 and 24 + 15 = 39. A pointer
// outside the monitors gives the same place as no pointer at all.
TEST_F(BarFixture, PlacedOnTheMonitorUnderThePointer) {
  struct Case {
    std::optional<platform::PixelPoint> pointer;
    std::string kind;
    std::string position;
  } cases[] = {
      {platform::PixelPoint{2000, 500}, "info", "position 2180,904"},
      {platform::PixelPoint{2000, 500}, "offer", "position 2425,39"},
      {platform::PixelPoint{5000, 500}, "info", "position 580,928"},
      {std::nullopt, "info", "position 580,928"},
  };
  for (const auto& c : cases) {
    shell.pointer = c.pointer;
    // Cleared so that front() is the first call of this push, which must be the move: the window
    // takes its place before it is shown.
    window->calls.clear();
    dictation::push_overlay_state(app, OverlayState{.kind = c.kind});
    ASSERT_FALSE(window->calls.empty());
    EXPECT_EQ(window->calls.front(), c.position) << c.kind;
  }
  // No size known: the window stays where it is.
  window->size.reset();
  window->calls.clear();
  dictation::push_overlay_state(app, OverlayState{.kind = "info"});
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show"}));
}

// The counter must move even when there is no window to show the state, because notice timers use
// it to tell whether something newer has been pushed.
TEST_F(BarFixture, NoWindowDropsThePushButCountsIt) {
  platform::fake::FakeShell empty;
  BarApp bare{core, empty, layout, peers, runtime.executor()};
  dictation::push_overlay_state(bare, OverlayState{.kind = "info"});
  EXPECT_EQ(core.bar.generation.load(), 1u);
}

TEST_F(BarFixture, DictationBarLabelAndClock) {
  struct Case {
    CaptureView view;
    std::string field;
    std::string label;
    std::uint64_t started_at;
  } cases[] = {
      {{.seconds = 5.5}, "other", "Hört zu", 1'700'000'000'000 - 5'500},
      {{.seconds = 1}, "mail", "Hört zu · Mail", 1'700'000'000'000 - 1'000},
      {{.warning = "Sehr leise", .seconds = 2}, "mail", "Sehr leise", 1'700'000'000'000 - 2'000},
      {{.warning = "Sehr leise", .paused = true}, "mail", "Pausiert", 1'700'000'000'000},
      {{.paused_by_sleep = true, .paused = true},
       "other",
       "Pausiert, der Computer hat geschlafen",
       1'700'000'000'000},
  };
  start_dictation();
  for (const auto& c : cases) {
    peers.view = c.view;
    core.app_state.with([&](core::AppState& s) { s.field_kind = c.field; });
    window->events.clear();
    dictation::update_dictation_bar(app);
    const auto states = pushed();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["kind"], "rec");
    EXPECT_EQ(states[0]["label"], c.label);
    EXPECT_EQ(states[0]["startedAt"], c.started_at) << c.label;
    EXPECT_EQ(states[0]["paused"], c.view.paused);
    EXPECT_EQ(states[0]["id"], "1700000000000-0000abcd");
  }
  // Outside the recording phase an update must push nothing, or it would cover what the bar shows
  // after the dictation.
  for (auto phase : {core::DictationPhase::Finishing, core::DictationPhase::Idle}) {
    core.app_state.with([&](core::AppState& s) { s.dictation_phase = phase; });
    window->events.clear();
    dictation::update_dictation_bar(app);
    EXPECT_TRUE(window->events.empty());
  }
}

// Discarding needs the id of the running dictation: a missing, empty or foreign one does nothing.
// Finishing works without an id. Unknown actions, and offer actions with no offer pending, are
// ignored.
TEST_F(BarFixture, ActionsOnARecordingDictation) {
  const std::string id = "1700000000000-0000abcd";
  struct Case {
    std::string action;
    std::optional<std::string> id;
    std::vector<std::string> log;
  } cases[] = {
      {"discard", std::nullopt, {}},
      {"discard", "", {}},
      {"discard", "1600000000000-00000001", {}},
      {"discard", id, {"cancel"}},
      {"finish", std::nullopt, {"finish"}},
      {"allow", std::nullopt, {}},
      {"offer-start", std::nullopt, {}},
      {"bogus", id, {}},
  };
  // Started once for all rows. The fake peers log the cancel and leave the state alone, so the
  // later finish still meets a recording dictation.
  start_dictation();
  for (const auto& c : cases) {
    peers.log.clear();
    dictation::handle_bar_action(app, c.action, c.id);
    EXPECT_EQ(peers.log, c.log) << c.action << " " << c.id.value_or("(none)");
  }
}

// The dictation data is filled in and the id matches, so the phase alone has to stop these
// actions.
TEST_F(BarFixture, ActionsWithoutARecordingDictation) {
  for (auto phase : {core::DictationPhase::Idle, core::DictationPhase::Finishing}) {
    start_dictation();
    core.app_state.with([&](core::AppState& s) { s.dictation_phase = phase; });
    for (std::string action : {"pause", "resume", "finish", "discard"}) {
      peers.log.clear();
      dictation::handle_bar_action(app, action, "1700000000000-0000abcd");
      EXPECT_TRUE(peers.log.empty()) << action;
    }
  }
  EXPECT_TRUE(hotkeys.calls().empty());
}

// Pausing gives up the Escape shortcut and restores the volume; resuming registers Escape and
// lowers the volume again. In the log the recording changes first, then the volume, then the tray.
TEST_F(BarFixture, PauseAndResumeMoveEscapeAndTheVolume) {
  start_dictation();
  (void)hotkeys.register_shortcut(dictation::escape_shortcut());
  dictation::handle_bar_action(app, "pause", std::nullopt);
  // A repeated pause runs through all steps again and must end in the same state, with an equal
  // push and Escape still free.
  dictation::handle_bar_action(app, "pause", std::nullopt);
  EXPECT_TRUE(hotkeys.registered().empty());
  dictation::handle_bar_action(app, "resume", std::nullopt);
  EXPECT_EQ(hotkeys.registered(), std::vector{dictation::escape_shortcut()});
  EXPECT_EQ(peers.log, (std::vector<std::string>{"paused", "restore volume", "tray", "paused",
                                                 "restore volume", "tray", "resumed", "duck",
                                                 "tray"}));
  const auto states = pushed();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0]["label"], "Pausiert");
  EXPECT_EQ(states[1], states[0]);
  EXPECT_EQ(states[2]["label"], "Hört zu");
}

// A meeting takes the same action names but goes to other peers. The id to discard is the last
// part of its folder, so "x" does nothing and "m1" works. Neither the volume nor the global
// shortcuts are touched.
TEST_F(BarFixture, ActionsOnAMeeting) {
  core.app_state.with([](core::AppState& s) {
    s.running_meeting = core::RunningMeeting{{"/d/recordings/m1", nullptr}, 1};
  });
  peers.meeting = OverlayState{.kind = "meeting", .label = "Meeting", .controls = true, .id = "m1"};
  dictation::handle_bar_action(app, "pause", std::nullopt);
  dictation::handle_bar_action(app, "discard", "x");
  dictation::handle_bar_action(app, "discard", "m1");
  dictation::handle_bar_action(app, "finish", std::nullopt);
  EXPECT_EQ(peers.log,
            (std::vector<std::string>{"paused", "tray", "discard meeting", "stop meeting"}));
  EXPECT_EQ(pushed().size(), 1u);
  EXPECT_TRUE(hotkeys.calls().empty());
}

TEST_F(BarFixture, OfferActionsTakeThePendingOfferOnce) {
  // The stamp is still 0, meaning that no offer is pending, so nothing may be copied.
  dictation::handle_bar_action(app, "offer-notice", std::nullopt);
  EXPECT_TRUE(peers.log.empty());
  core.bar.offer_shown_at = 5;
  dictation::handle_bar_action(app, "offer-notice", std::nullopt);
  // Copying the notice leaves the offer open: the stamp remains and the meeting can still be
  // started.
  EXPECT_EQ(core.bar.offer_shown_at.load(), 5u);
  EXPECT_EQ(pushed().back()["label"], "copied");
  dictation::handle_bar_action(app, "offer-start", std::nullopt);
  // The first start took the offer and reset the stamp, so a double click starts just one meeting.
  dictation::handle_bar_action(app, "offer-start", std::nullopt);
  EXPECT_EQ(peers.log, (std::vector<std::string>{"copy notice", "start meeting"}));

  // A failed start shows its text as an error notice.
  core.bar.offer_shown_at = 6;
  peers.start_result = std::unexpected(std::string("Kein Mikrofon"));
  dictation::handle_bar_action(app, "offer-start", std::nullopt);
  EXPECT_EQ(pushed().back()["kind"], "error");
  EXPECT_EQ(pushed().back()["label"], "Kein Mikrofon");

  // A running meeting consumes the offer and starts nothing.
  core.bar.offer_shown_at = 7;
  // An empty RunningMeeting will do, since what counts is that the optional has a value.
  core.app_state.with([](core::AppState& s) { s.running_meeting = core::RunningMeeting{}; });
  peers.log.clear();
  dictation::handle_bar_action(app, "offer-start", std::nullopt);
  EXPECT_EQ(core.bar.offer_shown_at.load(), 0u);
  EXPECT_TRUE(peers.log.empty());

  // Declining clears the stamp, empties the click regions and hides the window.
  core.bar.offer_shown_at = 8;
  set_rects({{1, 2, 3, 4}});
  dictation::handle_bar_action(app, "offer-no", std::nullopt);
  EXPECT_EQ(core.bar.offer_shown_at.load(), 0u);
  EXPECT_TRUE(rects().empty());
  EXPECT_FALSE(window->shown);
}

// With neither a dictation nor a meeting the refresh hides the bar, drops its regions and offer,
// and still raises the generation, so older notice timers no longer match. With a meeting it
// pushes that state instead.
TEST_F(BarFixture, RefreshShowsTheMeetingOrHides) {
  window->shown = true;
  set_rects({{1, 2, 3, 4}});
  core.bar.offer_shown_at = 9;
  dictation::refresh_overlay_window(app);
  EXPECT_FALSE(window->shown);
  EXPECT_TRUE(rects().empty());
  EXPECT_EQ(core.bar.offer_shown_at.load(), 0u);
  EXPECT_EQ(core.bar.generation.load(), 1u);

  peers.meeting = OverlayState{.kind = "meeting", .controls = true, .id = "m1"};
  dictation::refresh_overlay_window(app);
  EXPECT_TRUE(window->shown);
  EXPECT_EQ(pushed().back()["kind"], "meeting");
}

TEST_F(BarFixture, NoticeTimerLeavesNewerThingsAlone) {
  EXPECT_EQ(dictation::notice_duration("rewrite"), std::chrono::milliseconds(8000));
  EXPECT_EQ(dictation::notice_duration("info"), std::chrono::milliseconds(2600));

  // number is the dictation a notice belongs to, with 0 for none. The current number is 3, so 2 is
  // outdated and its timer leaves the bar alone. A running dictation, a pending offer or a newer
  // generation also keeps the bar up.
  struct Case {
    std::string name;
    std::uint64_t number;
    core::DictationPhase phase;
    std::uint64_t offer;
    bool newer_push;
    bool hides;
  } cases[] = {
      {"own notice", 3, core::DictationPhase::Idle, 0, false, true},
      {"no dictation", 0, core::DictationPhase::Idle, 0, false, true},
      {"newer dictation", 2, core::DictationPhase::Idle, 0, false, false},
      {"dictation runs", 3, core::DictationPhase::Recording, 0, false, false},
      {"offer waits", 3, core::DictationPhase::Idle, 4, false, false},
      {"second notice", 3, core::DictationPhase::Idle, 0, true, false},
  };
  for (const auto& c : cases) {
    core.app_state.with([&](core::AppState& s) {
      s.dictation_number = 3;
      s.dictation_phase = c.phase;
    });
    dictation::set_bar_notice(app, "info", "first");
    // Read before the second notice, as a timer remembers the generation of its own push.
    const auto generation = core.bar.generation.load();
    if (c.newer_push) dictation::set_bar_notice(app, "info", "second");
    // Set after the pushes, because pushing a plain notice resets this stamp to 0.
    core.bar.offer_shown_at = c.offer;
    dictation::end_notice(app, "info", c.number, generation);
    EXPECT_EQ(window->shown, !c.hides) << c.name;
  }
}

// Two things end with the rewrite timer, under different conditions. The kept original is dropped
// because its dictation number still matches, even though a newer notice has changed the
// generation. The window belongs to that newer notice and stays.
TEST_F(BarFixture, RewriteTimerForgetsTheOriginalEvenWhenReplaced) {
  core.app_state.with([](core::AppState& s) { s.dictation_number = 4; });
  dictation::keep_original(core, 4, "wörtlich");
  dictation::set_bar_notice(app, "rewrite", "Umgeschrieben");
  const auto generation = core.bar.generation.load();
  dictation::set_bar_notice(app, "info", "other");
  dictation::end_notice(app, "rewrite", 4, generation);
  EXPECT_FALSE(core.app_state.with([](core::AppState& s) { return s.kept_original.has_value(); }));
  EXPECT_TRUE(window->shown);
}

}  // namespace
}  // namespace palvorin::dictation
