/*
 * Drives the lowering of the output volume during a dictation, its return at the end, and the cue
 * sounds. The decision to duck reads the app state and the capture's pause flag, and the effect
 * shows in the level of a fake output device. The fixture starts from a state in which ducking is
 * due, so a test changes one thing and looks at the level. Cues go through a scripted sound system
 * that renders when the test signals its device.
 */
#include "dictation/ducking.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "dictation/cues.hpp"
#include "platform/fake/audio_session.hpp"
#include "platform/fake/output_volume.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/process.hpp"

namespace palvorin::dictation {
namespace {

using core::CoreFixture;

// A scripted sound server with one output "out", the default, in place of
// the real one.
std::shared_ptr<platform::fake::FakeAudioSystem> scripted_output(core::Shared& shared) {
  auto sys = std::make_shared<platform::fake::FakeAudioSystem>();
  sys->add_device({.id = "out",
                   .flow = platform::audio_session::DataFlow::Render,
                   .mix_format = platform::audio_session::float_mix_format(48000, 1)});
  sys->set_default(platform::audio_session::DataFlow::Render, "out");
  // Goes into shared in place of the host there, so a test must call this before it plays a cue.
  // The returned system is the test's handle for signalling the device and reading what was
  // rendered.
  shared.audio_host = std::make_shared<sonvek::wasapi::Host>(sys);
  return sys;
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
    // The handle and the state live as long as the fixture, so this and the assignments below also
    // undo what an earlier table row changed.
    capture->paused_flag->store(false);
    core.app_state.with([&](core::AppState& s) {
      s.dictation_phase = core::DictationPhase::Recording;
      s.dictation_number = 3;
      s.running_dictation = core::ActiveRecording{"/r/d3", capture};
      s.running_meeting.reset();
      s.current_settings.duckMusic = true;
    });
  }
  // An exact comparison is right here: 0.5 has an exact float value, and a restore has to bring
  // back that very level.
  bool lowered() { return *out->level("spk") != 0.5f; }
};

TEST_F(DuckingFixture, DucksOnlyARunningUnpausedDictationThatWantsIt) {
  struct Case {
    const char* name;
    std::function<void(core::AppState&, audio::CaptureHandle&)> change;
    bool check_number;
    bool lowered;
  };
  // The call below always passes number 3. With the state at 4 it ducks only when check_number is
  // false, and each later row breaks one other condition.
  const Case cases[] = {
      {"recording", [](core::AppState&, audio::CaptureHandle&) {}, true, true},
      {"other number, no check",
       [](core::AppState& s, audio::CaptureHandle&) { s.dictation_number = 4; }, false, true},
      {"other number", [](core::AppState& s, audio::CaptureHandle&) { s.dictation_number = 4; },
       true, false},
      {"finishing",
       [](core::AppState& s, audio::CaptureHandle&) {
         s.dictation_phase = core::DictationPhase::Finishing;
       },
       true, false},
      {"meeting",
       [](core::AppState& s, audio::CaptureHandle&) {
         s.running_meeting = core::RunningMeeting{{"/r/m", nullptr}, 1};
       },
       true, false},
      {"no dictation",
       [](core::AppState& s, audio::CaptureHandle&) { s.running_dictation.reset(); }, true, false},
      {"paused", [](core::AppState&, audio::CaptureHandle& c) { c.paused_flag->store(true); }, true,
       false},
      {"setting off",
       [](core::AppState& s, audio::CaptureHandle&) { s.current_settings.duckMusic = false; }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record();
    core.app_state.with([&](core::AppState& s) { c.change(s, *capture); });
    dictation::duck_if_recording(core, c.check_number, 3);
    EXPECT_EQ(lowered(), c.lowered);
    // Also runs for rows that were not ducked, where it must leave the level alone.
    dictation::restore_output_volume(core);
    EXPECT_FALSE(lowered());
  }
}

TEST_F(DuckingFixture, TheStartThreadDucksOnlyADictationStillRecordingAfterTheDelay) {
  const auto begun = clock.monotonic();
  // Called on the test's own thread. The delay passes on the fixture's clock, which is why the
  // elapsed time can be compared exactly.
  dictation::ducking_thread(core, 3);
  EXPECT_EQ(clock.monotonic() - begun, kDuckDelay);
  EXPECT_TRUE(lowered());
  // Back to 0.5, or the second half would find the level still lowered by the first.
  dictation::restore_output_volume(core);

  // Cancelled and the next one started within the delay: the first one's
  // thread must not duck the next.
  core.app_state.with([](core::AppState& s) { s.dictation_number = 4; });
  dictation::ducking_thread(core, 3);
  EXPECT_FALSE(lowered());
}

TEST_F(DuckingFixture, AtTheEndTheVolumeGoesBackBeforeTheCueSounds) {
  auto sys = scripted_output(shared);
  dictation::ducking_thread(core, 3);
  ASSERT_TRUE(lowered());

  // Starts as true so that a cue that is never heard can't pass for a correct order.
  bool lowered_when_heard = true;
  dictation::restore_and_cue_thread(core, audio::done_cue);
  EXPECT_TRUE(testing::eventually([&] {
    // Each poll signals the device so that waiting samples can be rendered, and the level is read
    // at the first poll that finds some.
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

  core.app_state.with([](core::AppState& s) { s.current_settings.sounds = false; });
  EXPECT_FALSE(dictation::play_cue(core, audio::abort_cue));
  // Absence can only be shown by waiting, so the device is signalled for 200 ms. The empty log
  // then shows that the sound system was not even asked.
  EXPECT_FALSE(testing::eventually(heard, std::chrono::milliseconds(200)));
  EXPECT_TRUE(sys->log().empty());

  core.app_state.with([](core::AppState& s) { s.current_settings.sounds = true; });
  // Measured on the real clock: a call that returns in less time than the cue lasts can't have
  // played it on the caller's thread.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(dictation::play_cue(core, audio::abort_cue));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, audio::cue_play_time(audio::abort_cue));
  EXPECT_TRUE(testing::eventually(heard));
}
}  // namespace
}  // namespace palvorin::dictation
