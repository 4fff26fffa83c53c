// The recording thread on hand-fed sources and virtual time, writing real
// segment files.
#include "audio/capture.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "audio/capture_fakes.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

using namespace std::chrono_literals;
using fakes::CountingKeepAwake;
using fakes::FakeOpener;
using fakes::Lockstep;
using fakes::sine;

// Tests feed samples, let the recording thread make one pass and then read the status while the
// thread rests in its wait. One pass moves virtual time on by the wait's length, 250 ms while
// recording, so counts of passes below stand for exact times: four are one second.
class Recording : public ::testing::Test {
 protected:
  // The computer's source gets the same name as the default output below, so the device checks see
  // no change and leave it open.
  Recording() { computer.set_name("Lautsprecher"); }
  // A test that returns early through an ASSERT leaves its capture running. It is stopped here,
  // while the clocks and openers its thread uses still exist.
  ~Recording() override {
    if (handle) (void)stop_capture(std::move(*handle));
  }

  // The callbacks keep a pointer to the fixture and run on the recording thread too, so the
  // services must not be used after the fixture is gone.
  std::shared_ptr<const CaptureServices> services() {
    auto sv = std::make_shared<CaptureServices>();
    sv->open_mic = mic.opener();
    sv->open_loopback = computer.opener();
    // The thread asks for the name again at its device checks, so a test can change the wish or
    // inject a failure in the middle of a recording.
    sv->resolve_mic = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (throw_on_check) throw std::runtime_error("device check");
      return wanted;
    };
    sv->default_output_name = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu);
      return output;
    };
    sv->free_space = [this](const fs::path&) -> std::optional<std::uint64_t> {
      return free_bytes.load();
    };
    // The clocks are members of the fixture, so the shared pointers get a deleter that does
    // nothing; the default one would delete objects that were not allocated with new.
    sv->clock = std::shared_ptr<const store::Clock>(&clock, [](const store::Clock*) {});
    sv->ticks = std::shared_ptr<const store::TickClock>(&ticks, [](const store::TickClock*) {});
    // This is the hold on the thread: each wait between passes blocks in Lockstep until the test
    // steps on or the stop flag is set.
    sv->wait = [this](StopFlag& stop, std::chrono::milliseconds d) { steps.wait(stop, d); };
    sv->sleeper = std::make_shared<store::ManualSleeper>(clock);
    sv->keep_awake = awake;
    return sv;
  }

  // Starts a capture and lets its first pass run.
  void start(bool meeting) {
    auto h = start_capture(folder(), meeting, services());
    ASSERT_TRUE(h.has_value()) << h.error();
    handle.emplace(std::move(*h));
    // Without this the first checks of a test would race with the thread's first pass.
    steps.settle();
  }
  fs::path folder() const { return dir.path() / "rec"; }
  CaptureStatus status() { return handle->status_copy(); }
  // No step is needed, since the Lockstep wait looks at the stop flag every 5 ms. A moved-from
  // optional still counts as filled, so the reset keeps the destructor from stopping a second
  // time.
  std::expected<CaptureResult, std::string> stop() {
    auto r = stop_capture(std::move(*handle));
    handle.reset();
    return r;
  }
  // One pass with a quarter second of `samples` from the microphone.
  void pass_with(const std::vector<float>& samples) {
    // Fed before the step, while the thread rests, so that exactly the next pass finds these
    // samples.
    mic.feed(samples);
    steps.step();
  }
  void set_wanted(std::optional<std::string> name) {
    std::lock_guard lock(mu);
    wanted = std::move(name);
  }

  testing::TempDir dir;
  store::ManualClock clock;
  store::ManualTickClock ticks;
  Lockstep steps{clock, ticks};
  FakeOpener mic, computer;
  std::shared_ptr<CountingKeepAwake> awake = std::make_shared<CountingKeepAwake>();
  // Guards the wanted name, the output name and the throw switch, which the test writes and the
  // thread reads. The free space is atomic and needs no lock.
  std::mutex mu;
  std::optional<std::string> wanted = "Mikrofon A";
  std::optional<std::string> output = "Lautsprecher";
  bool throw_on_check = false;
  std::atomic<std::uint64_t> free_bytes{100'000'000'000};
  // Declared last and therefore destroyed first, before anything its thread refers to.
  std::optional<CaptureHandle> handle;
};

// At 16 kHz 4000 samples last 0.25 s, the length of one wait, so feeding one chunk per pass keeps
// sound and virtual time in step.
const std::vector<float> kQuarterTone = sine(4000, 440, 0.3);
const std::vector<float> kQuarterZeros(4000, 0.0f);

// No samples are fed at all in this test. The opening at the start is the first one counted, and
// failed attempts count as well.
TEST_F(Recording, ASilentMicrophoneIsReopenedAfterThreeSecondsAndNotAgainWithinTwo) {
  start(false);
  mic.set_fail(true);  // the reopening fails; the old source still works and stays
  steps.step(11);      // 2.75 s
  EXPECT_EQ(mic.opens(), 1);
  steps.step();  // 3.0 s
  EXPECT_EQ(mic.opens(), 2);
  EXPECT_FALSE(mic.source(0).dropped());
  steps.step(7);  // 4.75 s
  // The last attempt was at 3.0 s; 4.75 s is 1.75 s later and still inside the two seconds between
  // attempts.
  EXPECT_EQ(mic.opens(), 2);
  steps.step();  // 5.0 s
  EXPECT_EQ(mic.opens(), 3);
  // A source that went dead is dropped when its reopening fails.
  mic.source(0).shared.dead->store(true);
  // Eight passes are two seconds, just enough for one more attempt.
  steps.step(8);
  EXPECT_EQ(mic.opens(), 4);
  EXPECT_TRUE(mic.source(0).dropped());
  // Without a microphone the recording goes on and keeps trying.
  mic.set_fail(false);
  steps.step(8);
  // count() holds successful openings, unlike opens(): the first source and the one opened now.
  EXPECT_EQ(mic.count(), 2u);
  EXPECT_FALSE(status().error.has_value());
}

TEST_F(Recording, AnotherChosenMicrophoneTakesOverWithinTwoSecondsOldSamplesFirst) {
  start(false);
  pass_with(kQuarterTone);
  set_wanted("Mikrofon B");
  mic.set_name("Mikrofon B");
  // What the old source still receives while the new one opens is kept.
  mic.on_open([&] { mic.feed_to(0, sine(1600, 440, 0.3)); });
  const double before = status().seconds;
  int passes = 0;
  // The pass on which the devices are checked is not fixed here, so the loop stops at the first
  // one that opens the new source, and after eight passes, or 2 s, at the latest.
  while (mic.opens() == 1 && passes < 8) {
    steps.step();
    ++passes;
  }
  EXPECT_EQ(mic.opens(), 2);
  EXPECT_LE(passes, 8);  // within 2 s
  EXPECT_TRUE(mic.source(0).dropped());
  // Nothing else was fed since the earlier reading, so the gain is the 1600 samples that reached
  // the old source during the switch: 1600 / 16000 = 0.1 s.
  EXPECT_NEAR(status().seconds - before, 0.1, 0.001);
  pass_with(kQuarterTone);  // into the new source
  EXPECT_GT(status().seconds, before + 0.1);
  // The same name again: no reopening at the next checks.
  for (int i = 0; i < 12; ++i) pass_with(kQuarterTone);
  // Twelve passes are 3 s and cover at least one more device check. The tone keeps the silence
  // rule from reopening the source.
  EXPECT_EQ(mic.opens(), 2);
}

TEST_F(Recording, TwentySecondsAsleepReopensBothSources) {
  start(true);
  EXPECT_EQ(awake->held.load(), 1);
  pass_with(kQuarterTone);
  // Only one of the two virtual clocks jumps. That difference stands for the time asleep.
  ticks.advance(20s);  // the monotonic clock stood still meanwhile
  steps.step();
  EXPECT_EQ(mic.opens(), 2);
  EXPECT_EQ(computer.opens(), 2);
  EXPECT_TRUE(mic.source(0).dropped());
  EXPECT_TRUE(computer.source(0).dropped());
  EXPECT_FALSE(status().paused);
  steps.step();
  // Still two openings for each source: the sleep is acted on once, not at every pass after it.
  EXPECT_EQ(mic.opens() + computer.opens(), 4);
}

TEST_F(Recording, FiveMinutesAsleepPausesTheRecordingUntilItIsResumed) {
  start(true);
  pass_with(kQuarterTone);
  pass_with(kQuarterTone);
  ticks.advance(300s);
  steps.step();
  auto s = status();
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.paused_by_sleep);
  EXPECT_FALSE(s.warning.has_value());
  // The thread raises the same flag that a pause by hand uses, so resuming works alike for both.
  EXPECT_TRUE(handle->paused_flag->load());
  EXPECT_TRUE(mic.source(0).dropped());
  EXPECT_TRUE(computer.source(0).dropped());
  // A paused recording gives up its hold, so it does not keep the computer awake.
  EXPECT_EQ(awake->held.load(), 0);
  // While paused the thread waits 100 ms instead of 250 ms between passes.
  EXPECT_EQ(steps.last_wait(), 100ms);
  EXPECT_EQ(read_segments(folder()).size(), 1u);  // the segment was finished at the pause
  steps.step(3);
  EXPECT_TRUE(status().paused_by_sleep);

  // Clearing the flag is all it takes to resume. The next pass reopens both sources, takes the
  // hold again and returns to the longer wait.
  handle->paused_flag->store(false);
  steps.step();
  s = status();
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.paused_by_sleep);
  EXPECT_EQ(awake->held.load(), 1);
  EXPECT_EQ(mic.opens(), 2);
  EXPECT_EQ(computer.opens(), 2);
  EXPECT_EQ(steps.last_wait(), 250ms);
  auto result = stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(awake->held.load(), 0);
}

TEST_F(Recording, ExactZerosWarnAfterFiveSecondsUntilTheFirstSound) {
  start(false);
  for (int i = 0; i < 20; ++i) pass_with(kQuarterZeros);  // zeros since 0.25 s, now 5.0 s
  EXPECT_EQ(status().warning, std::nullopt);
  // The first zeros arrive at 0.25 s, so after 20 passes they have lasted 4.75 s. This 21st pass,
  // at 5.25 s, completes the five seconds.
  pass_with(kQuarterZeros);
  EXPECT_EQ(status().warning, "Kein Ton vom Mikrofon. Ist es erlaubt?");
  std::vector<float> one_sample(4000, 0.0f);
  // One sample far below hearing is enough to clear the warning, because this rule looks for exact
  // zeros and not for a low level.
  one_sample[2000] = 1e-6f;
  pass_with(one_sample);
  EXPECT_EQ(status().warning, std::nullopt);
}

TEST_F(Recording, QuietSoundWarnsAfterThreeMinutesWithoutSound) {
  start(false);
  const auto quiet = sine(4000, 440, 1e-4);        // about -83 dB, not zeros
  for (int i = 0; i < 720; ++i) pass_with(quiet);  // 180 s
  EXPECT_EQ(status().warning, std::nullopt);
  for (int i = 0; i < 4; ++i) pass_with(quiet);  // 181 s
  EXPECT_EQ(status().warning, "Seit 3 Minuten kein Ton vom Mikrofon");
  pass_with(kQuarterTone);
  EXPECT_EQ(status().warning, std::nullopt);
}

TEST_F(Recording, LowDiskSpaceWarnsWithTheMinutesLeftAndWinsOverSilence) {
  free_bytes = 400'000'000;
  start(false);
  // Mono 16-bit sound at 16 kHz takes 32000 bytes per second: 400,000,000 / 32000 = 12500 s, which
  // is 208 whole minutes.
  EXPECT_EQ(status().warning, "Speicher fast voll: noch Platz für etwa 208 Minuten");
  for (int i = 0; i < 24; ++i) pass_with(kQuarterZeros);  // 6 s of zeros
  EXPECT_EQ(status().warning, "Speicher fast voll: noch Platz für etwa 208 Minuten");
  free_bytes = 600'000'000;
  // With the 24 passes before, these make 120 passes or 30 s. The next pass reads the free space
  // again and finds 600 MB, which lets the silence warning show.
  for (int i = 0; i < 96; ++i) pass_with(kQuarterZeros);  // 30 s: not yet checked again
  EXPECT_EQ(status().warning, "Speicher fast voll: noch Platz für etwa 208 Minuten");
  pass_with(kQuarterZeros);
  EXPECT_EQ(status().warning, "Kein Ton vom Mikrofon. Ist es erlaubt?");
}

TEST_F(Recording, AFullDiskStopsWritingAndStillGivesTheResult) {
  start(false);
  for (int i = 0; i < 8; ++i) pass_with(kQuarterTone);
  const double written = status().seconds;
  ASSERT_GT(written, 1.5);
  free_bytes = 500'000;
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process when a file grows past its limit. Ignored, it lets the
  // write fail with an error instead, as on a full disk.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Room for the 44-byte header, the samples written so far and 100 bytes more. The next quarter
  // second needs 8000 bytes and cannot fit. Only the soft limit is lowered, so it can be raised
  // again afterwards.
  tight.rlim_cur = 44 + static_cast<rlim_t>(written * 16000) * 2 + 100;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  mic.feed(kQuarterTone);
  // step() would wait for a further pass that does not come and report a failure, so the thread is
  // let go without waiting.
  steps.release();  // the thread ends after the failed write
  ASSERT_TRUE(testing::eventually([&] { return status().error.has_value(); }));
  // Copied before the stop, which gives the handle away.
  auto status_after_stop = status();
  auto result = stop();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_GE(result->seconds, written);
  EXPECT_EQ(status_after_stop.error,
            "Kein Speicherplatz mehr. Die Aufnahme wurde gestoppt, alles bis hierher ist "
            "gespeichert.");
  auto segments = read_segments(folder());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].seconds, written, 0.01);
}

TEST_F(Recording, AStopRightAfterAPauseGivesTheSecondsBeforeIt) {
  start(false);
  for (int i = 0; i < 6; ++i) pass_with(kQuarterTone);
  handle->paused_flag->store(true);
  steps.step();
  const double before = status().seconds;
  EXPECT_TRUE(status().paused);
  EXPECT_FALSE(status().paused_by_sleep);
  // The stop comes while the recording is paused, so the result has to hold the seconds of the
  // segment that the pause already finished.
  auto result = stop();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_DOUBLE_EQ(result->seconds, before);
  EXPECT_GT(result->voiced_seconds, 1.0);
  EXPECT_NEAR(result->peak, 0.3f, 0.06f);  // chunks start the tone anew: small overshoots
  auto segments = read_segments(folder());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].index, 0u);
  EXPECT_NEAR(segments[0].seconds, before, 0.001);
}

TEST_F(Recording, StartFailuresLeaveNothingRunning) {
  mic.set_fail(true);
  auto none = start_capture(folder(), false, services());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Kein Mikrofon gefunden.");
  EXPECT_FALSE(fs::exists(folder()));  // nothing created, no thread started
  mic.set_fail(false);

  // A folder that cannot be created: the open microphone is dropped again.
  testing::write_all(dir.path() / "file", "x");
  // A regular file stands where the parent folder should be, so creating the folder fails after
  // both sources were opened.
  auto blocked = start_capture(dir.path() / "file" / "rec", true, services());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_TRUE(mic.source(0).dropped());
  EXPECT_TRUE(computer.source(0).dropped());
}

TEST_F(Recording, AMeetingWithoutComputerSoundStartsAndSaysSo) {
  computer.set_fail(true);
  {
    std::lock_guard lock(mu);
    output.reset();  // no named default output: tried every 15 s
  }
  start(true);
  EXPECT_TRUE(status().computer_sound_missing);
  // 59 passes are 14.75 s, one pass short of the 15 s between attempts when no output has a name.
  steps.step(59);  // 14.75 s
  EXPECT_EQ(computer.opens(), 1);
  steps.step();  // 15 s: tried again
  EXPECT_EQ(computer.opens(), 2);
  // A named default output: tried at every device check.
  {
    std::lock_guard lock(mu);
    output = "Lautsprecher";
  }
  // Eight passes are 2 s and contain one device check, so a named output brings one attempt here
  // instead of a wait of 15 s.
  steps.step(8);  // 17 s
  EXPECT_EQ(computer.opens(), 3);
  computer.set_fail(false);
  steps.step(8);
  EXPECT_EQ(computer.opens(), 4);
  EXPECT_FALSE(status().computer_sound_missing);
  steps.step(8);
  // Once the source is open under the output's own name, further checks leave it alone.
  EXPECT_EQ(computer.opens(), 4);
}

TEST_F(Recording, ADictationNeverMissesComputerSound) {
  start(false);
  EXPECT_FALSE(status().computer_sound_missing);
  // 80 passes are 20 s, past the 15 s after which a meeting would try the computer's sound again.
  steps.step(80);
  EXPECT_FALSE(status().computer_sound_missing);
  EXPECT_EQ(computer.opens(), 0);
  EXPECT_EQ(awake->held.load(), 0);
}

TEST_F(Recording, AFailureOnTheThreadReleasesEverythingAndTheStopSaysAborted) {
  start(true);
  EXPECT_EQ(awake->held.load(), 1);
  steps.step(7);  // 1.75 s; the next pass checks the devices
  {
    std::lock_guard lock(mu);
    throw_on_check = true;
  }
  // The exception ends the thread during this pass, so there is no next wait that step() could
  // wait for.
  steps.release();
  ASSERT_TRUE(testing::eventually([&] { return mic.source(0).dropped(); }));
  auto result = stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Aufnahme abgebrochen.");
  EXPECT_TRUE(mic.source(0).dropped());
  EXPECT_TRUE(computer.source(0).dropped());
  EXPECT_EQ(awake->held.load(), 0);
}

TEST_F(Recording, ADroppedHandleEndsTheCaptureWithoutEndingTheProcess) {
  start(true);
  pass_with(kQuarterTone);
  // The handle goes without a stop and without joining, so the checks below poll until the thread
  // has dropped its sources, released its hold and finished the segment.
  handle.reset();
  EXPECT_TRUE(testing::eventually([&] { return mic.source(0).dropped(); }));
  EXPECT_TRUE(testing::eventually([&] { return awake->held.load() == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return !read_segments(folder()).empty(); }));
  // A handle without a thread stops as aborted.
  EXPECT_EQ(stop_capture(CaptureHandle{}).error(), "Aufnahme abgebrochen.");
}

TEST(StopFlagWait, ASetFlagEndsTheWaitAtOnce) {
  StopFlag flag;
  auto t0 = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    flag.set();
  });
  EXPECT_TRUE(flag.wait_for(10s));
  setter.join();
  // The wait could last 10 s, so ending within 2 s shows that the flag woke it and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(StopFlag().wait_for(1ms));
}

// The second argument is the name found now. If nothing could be resolved it counts as no change,
// so a failed lookup does not trigger a switch; a first name after none does.
TEST(DeviceNames, DifferOnlyForAResolvedName) {
  EXPECT_FALSE(device_name_differs(std::nullopt, std::nullopt));
  EXPECT_TRUE(device_name_differs(std::nullopt, "A"));
  EXPECT_FALSE(device_name_differs("A", "A"));
  EXPECT_TRUE(device_name_differs("A", "B"));
  EXPECT_FALSE(device_name_differs("A", std::nullopt));
}

}  // namespace
}  // namespace palvorin::audio
