#include <functional>

#include <gtest/gtest.h>

#include "app/core_fixture.hpp"
#include "app/cues.hpp"
#include "app/ducking.hpp"
#include "platform/fake/audio_session.hpp"
#include "platform/fake/output_volume.hpp"
#include "test_support/process.hpp"
#include "platform/fake/tray.hpp"

namespace palvorin::app {
namespace {

// A scripted sound server with one output "out", the default, in place of
// the real one.
std::shared_ptr<platform::fake::FakeAudioSystem> scripted_output(Shared& shared) {
  auto sys = std::make_shared<platform::fake::FakeAudioSystem>();
  sys->add_device({.id = "out",
                   .flow = platform::audio_session::DataFlow::Render,
                   .mix_format = platform::audio_session::float_mix_format(48000, 1)});
  sys->set_default(platform::audio_session::DataFlow::Render, "out");
  shared.audio_host = std::make_shared<sonvek::wasapi::Host>(sys);
  return sys;
}

TEST_F(CoreFixture, StartsIdleWithTheGivenSettings) {
  core.app_state.with([&](AppState& s) {
    EXPECT_EQ(s.current_settings.hotkey, "Control+Alt+Space");
    EXPECT_EQ(s.field_kind, "other");
    EXPECT_FALSE(s.dictation_hotkey);
    EXPECT_FALSE(s.running_dictation || s.running_meeting || s.kept_original || s.front_pid);
    EXPECT_EQ(s.dictation_phase, DictationPhase::Idle);
    EXPECT_EQ(s.hotkey_phase, HotkeyPhase::Idle);
    EXPECT_EQ(s.press_instant, clock.monotonic());
    EXPECT_EQ(s.dictation_number, 0u);
    EXPECT_FALSE(s.formulate || s.hotkey_paused || s.call_ended);
  });
  EXPECT_EQ(core.install_entry.name(), "install");
  EXPECT_EQ(core.api.base_url(), "http://127.0.0.1:9");
  EXPECT_FALSE(meeting_running(core));
}

TEST_F(CoreFixture, ProcessingSetRefusesASecondMark) {
  EXPECT_TRUE(mark_processing(core, "r1"));
  EXPECT_FALSE(mark_processing(core, "r1"));
  EXPECT_TRUE(mark_processing(core, "r2"));
  unmark_processing(core, "r1");
  EXPECT_TRUE(mark_processing(core, "r1"));
}

TEST_F(CoreFixture, MeetingRunningFollowsTheState) {
  core.app_state.with([](AppState& s) { s.running_meeting = RunningMeeting{{"/r/m1", nullptr}, 5}; });
  EXPECT_TRUE(meeting_running(core));
}

TEST_F(CoreFixture, TwoNotificationsBeforeTheWaitWakeOnce) {
  core.work_notify->notify();
  core.work_notify->notify();
  auto waiter = [](std::shared_ptr<service::Notifier> n) -> service::Task<int> {
    co_await n->wait();
    co_return 1;
  };
  auto notify = core.work_notify;
  auto first = runtime.spawn(waiter(notify));
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(5)));
  auto second = runtime.spawn(waiter(notify));
  EXPECT_FALSE(second.wait_for(std::chrono::milliseconds(100)));
  notify->notify();
  EXPECT_TRUE(second.wait_for(std::chrono::seconds(5)));
}

TEST_F(CoreFixture, SettingsHostWorksOnTheState) {
  CoreSettingsHost host(core);
  host.set_tray_dictation_label("Diktieren: nobody listens");  // no tray yet: nothing happens
  auto tray = std::make_shared<platform::fake::FakeTray>(
      std::vector<platform::TrayItem>{{"hotkey", "Diktieren: alt", false}});
  core.tray.with([&](std::optional<TrayMenu>& t) { t = TrayMenu{tray}; });
  host.set_tray_dictation_label("Diktieren: Strg+Alt+Leertaste");
  EXPECT_EQ(tray->menu_labels(), std::vector<std::string>{"Diktieren: Strg+Alt+Leertaste"});

  host.put_dictation_hotkey(platform::Shortcut{3, "Space"});
  EXPECT_EQ(host.take_dictation_hotkey(), (platform::Shortcut{3, "Space"}));
  EXPECT_FALSE(host.take_dictation_hotkey());

  shared.hotkey_problem.with([](auto& p) { p = "benutzt"; });
  host.clear_hotkey_problem();
  EXPECT_FALSE(shared.hotkey_problem.copy());

  auto s = records::default_settings();
  s.hotkey = "Control+Shift+D";
  host.replace_settings(s);
  EXPECT_EQ(host.current_hotkey(), "Control+Shift+D");
  host.set_selected_mic("USB");
  EXPECT_EQ(shared.selected_mic.copy(), "USB");
}

// A dictation that records and may be ducked, on a fake output at 0.5.
struct DuckingFixture : CoreFixture {
  std::shared_ptr<platform::fake::FakeOutputVolume> out =
      std::make_shared<platform::fake::FakeOutputVolume>();
  std::shared_ptr<audio::CaptureHandle> capture = std::make_shared<audio::CaptureHandle>();
  DuckingFixture() {
    out->add_device("spk", 0.5f);
    shared.output_volume = out;
    record();
  }
  // Dictation 3 records, unpaused, with ducking wanted and no meeting.
  void record() {
    capture->paused_flag->store(false);
    core.app_state.with([&](AppState& s) {
      s.dictation_phase = DictationPhase::Recording;
      s.dictation_number = 3;
      s.running_dictation = ActiveRecording{"/r/d3", capture};
      s.running_meeting.reset();
      s.current_settings.duckMusic = true;
    });
  }
  bool lowered() { return *out->level("spk") != 0.5f; }
};

TEST_F(DuckingFixture, DucksOnlyARunningUnpausedDictationThatWantsIt) {
  struct Case {
    const char* name;
    std::function<void(AppState&, audio::CaptureHandle&)> change;
    bool check_number;
    bool lowered;
  };
  const Case cases[] = {
      {"recording", [](AppState&, audio::CaptureHandle&) {}, true, true},
      {"other number, no check", [](AppState& s, audio::CaptureHandle&) { s.dictation_number = 4; },
       false, true},
      {"other number", [](AppState& s, audio::CaptureHandle&) { s.dictation_number = 4; }, true,
       false},
      {"finishing",
       [](AppState& s, audio::CaptureHandle&) { s.dictation_phase = DictationPhase::Finishing; },
       true, false},
      {"meeting",
       [](AppState& s, audio::CaptureHandle&) {
         s.running_meeting = RunningMeeting{{"/r/m", nullptr}, 1};
       },
       true, false},
      {"no dictation", [](AppState& s, audio::CaptureHandle&) { s.running_dictation.reset(); },
       true, false},
      {"paused", [](AppState&, audio::CaptureHandle& c) { c.paused_flag->store(true); }, true,
       false},
      {"setting off",
       [](AppState& s, audio::CaptureHandle&) { s.current_settings.duckMusic = false; }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record();
    core.app_state.with([&](AppState& s) { c.change(s, *capture); });
    duck_if_recording(core, c.check_number, 3);
    EXPECT_EQ(lowered(), c.lowered);
    restore_output_volume(core);
    EXPECT_FALSE(lowered());
  }
}

TEST_F(DuckingFixture, TheStartThreadDucksOnlyADictationStillRecordingAfterTheDelay) {
  const auto begun = clock.monotonic();
  ducking_thread(core, 3);
  EXPECT_EQ(clock.monotonic() - begun, kDuckDelay);
  EXPECT_TRUE(lowered());
  restore_output_volume(core);

  // Cancelled and the next one started within the delay: the first one's
  // thread must not duck the next.
  core.app_state.with([](AppState& s) { s.dictation_number = 4; });
  ducking_thread(core, 3);
  EXPECT_FALSE(lowered());
}

TEST_F(DuckingFixture, AtTheEndTheVolumeGoesBackBeforeTheCueSounds) {
  auto sys = scripted_output(shared);
  ducking_thread(core, 3);
  ASSERT_TRUE(lowered());

  bool lowered_when_heard = true;
  restore_and_cue_thread(core, audio::done_cue);
  EXPECT_TRUE(testing::eventually([&] {
    sys->signal("out");
    if (sys->rendered("out").empty()) return false;
    lowered_when_heard = lowered();
    return true;
  }));
  EXPECT_FALSE(lowered_when_heard);
}

TEST_F(CoreFixture, CuesPlayOnTheirOwnThreadOnlyWithSoundsOn) {
  auto sys = scripted_output(shared);
  auto heard = [&] {
    sys->signal("out");
    return !sys->rendered("out").empty();
  };

  core.app_state.with([](AppState& s) { s.current_settings.sounds = false; });
  EXPECT_FALSE(play_cue(core, audio::abort_cue));
  EXPECT_FALSE(testing::eventually(heard, std::chrono::milliseconds(200)));
  EXPECT_TRUE(sys->log().empty());

  core.app_state.with([](AppState& s) { s.current_settings.sounds = true; });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(play_cue(core, audio::abort_cue));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, audio::cue_play_time(audio::abort_cue));
  EXPECT_TRUE(testing::eventually(heard));
}

}  // namespace
}  // namespace palvorin::app
