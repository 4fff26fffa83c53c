/*
 * Checks the hang guard's timing, the test-failure setting and the shaping of stack addresses into
 * frames, without a real main loop. FakeMain is both the guard's sleeper and the thread it
 * watches: wait_for_hang posts through post() and sleeps through sleep_for, which moves a manual
 * clock and runs the posted tasks unless a busy spell covers that moment. Everything happens on
 * one thread, so simulated hours pass at once and nothing needs a lock.
 */
#include <deque>

#include <gtest/gtest.h>

#include "guards/hang.hpp"
#include "guards/print.hpp"

namespace palvorin::guards {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

// A main thread on a manual clock: it runs posted tasks whenever time passes
// outside its busy spells, and its loop ends at `end`. The guard's sleeps move
// the clock in 100 ms steps; a jump (the computer asleep) moves it at once.
class FakeMain final : public store::Sleeper {
 public:
  // Both ends are open: with {5s, 12s} tasks still run at exactly 5 s and again at exactly 12 s, a
  // silence of 7 s.
  struct Spell {
    std::chrono::milliseconds from, to;
  };
  FakeMain(std::vector<Spell> busy, std::chrono::milliseconds end)
      : busy_(std::move(busy)), end_(end) {}

  // The returned function captures this, so the FakeMain must outlive it. A false return tells the
  // guard that the loop has ended.
  PostToMain post() {
    return [this](std::function<void()> task) {
      if (now() >= end_) return false;
      queue_.push_back(std::move(task));
      return true;
    };
  }
  void sleep_for(std::chrono::milliseconds d) override {
    // Compared for equality and only when a sleep begins, so the jump needs a sleep that starts
    // exactly at jump_at_. Afterwards the clock is past that time and the jump does not repeat.
    if (now() == jump_at_) clock_.advance(jump_by_);
    // A length that is no multiple of 100 ms is rounded up: 250 ms moves the clock by 300.
    for (auto step = 0ms; step < d; step += 100ms) {
      clock_.advance(100ms);
      if (!busy()) run_queue();
    }
  }
  void jump(std::chrono::milliseconds at, std::chrono::milliseconds by) {
    jump_at_ = at;
    jump_by_ = by;
  }
  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        clock_.monotonic().time_since_epoch());
  }
  const store::Clock& clock() const { return clock_; }

 private:
  bool busy() const {
    for (const auto& s : busy_)
      if (now() > s.from && now() < s.to) return true;
    return false;
  }
  void run_queue() {
    // Tasks posted by a running task are run in the same pass. Each is taken off the queue before
    // it runs, so such a post cannot disturb the one in progress.
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task();
    }
  }

  store::ManualClock clock_;
  std::vector<Spell> busy_;
  std::chrono::milliseconds end_;
  std::deque<std::function<void()>> queue_;
  std::chrono::milliseconds jump_at_{-1}, jump_by_{0};
};

TEST(HangGuard, OnlyASilenceOfEightSecondsIsAHang) {
  struct Case {
    const char* name;
    std::vector<FakeMain::Spell> busy;
    bool hang;
    std::chrono::milliseconds earliest{0}, latest{0};  // when the hang is seen
  };
  // The bounds are the spell's start plus eight seconds, with two more for noticing: blocked from
  // 3 s gives 11 to 13 s. The two 7 s spells make 14 s together, but the answers between them,
  // from 12 s to 14 s, keep them apart.
  const Case cases[] = {
      {"always answering", {}, false},
      {"busy for 7 s", {{5s, 12s}}, false},
      {"busy for 7 s twice", {{5s, 12s}, {14s, 21s}}, false},
      {"blocked for 12 s after 3 s", {{3s, 15s}}, true, 11s, 13s},
      {"blocked for good", {{10s, 1000s}}, true, 18s, 20s},
  };
  for (const auto& c : cases) {
    FakeMain main(c.busy, 60s);
    const bool hang = wait_for_hang(main.post(), main.clock(), main);
    EXPECT_EQ(hang, c.hang) << c.name;
    if (c.hang) {
      EXPECT_GE(main.now(), c.earliest) << c.name;
      EXPECT_LE(main.now(), c.latest) << c.name;
    } else {
      EXPECT_GE(main.now(), 60s) << c.name << ": the guard ends only with the loop";
    }
  }
}

TEST(HangGuard, ALateTickRestartsTheWait) {
  // The computer sleeps an hour at 5 s, while a probe is out: the main thread
  // answers soon after waking, so there is no report.
  FakeMain asleep({{4500ms, 3600s + 7s}}, 3600s + 60s);
  // The clock goes from 5 s to 3605 s inside the spell, and the thread answers at 3607 s, two
  // seconds after waking. Counted from the probe that silence is about an hour, so a wait that did
  // not restart would report it.
  asleep.jump(5s, 3600s);
  EXPECT_FALSE(wait_for_hang(asleep.post(), asleep.clock(), asleep));
  // A main thread that stays silent after waking is reported 8 s later.
  FakeMain stuck({{4500ms, 7200s}}, 7200s);
  stuck.jump(5s, 3600s);
  EXPECT_TRUE(wait_for_hang(stuck.post(), stuck.clock(), stuck));
  EXPECT_GE(stuck.now(), 3600s + 5s + 8s);
  EXPECT_LE(stuck.now(), 3600s + 5s + 9s);
}

TEST(TestFailureSetting, SetAndValidTextOnly) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"hang", "hang"},   {"Hang", "Hang"},  {" hang ", " hang "},
      {"Grüße", "Grüße"}, {"\xff", nullopt}, {nullopt, nullopt}};
  for (const auto& [value, setting] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An absent value leaves the variable out of the map, so the last case tests unset, not empty.
    if (value) vars["WENDRAGO_TEST_FAILURE"] = *value;
    EXPECT_EQ(test_failure_setting(platform::fixed_env(vars)), setting)
        << value.value_or("(unset)");
  }
}

TEST(HangFrames, ModulesOffsetsAndTheFiftyFrameCut) {
  const ModuleLookup lookup = [](std::uintptr_t a) -> std::optional<LoadedModule> {
    if (a >= 0x1000 && a < 0x9000) return LoadedModule{"/usr/lib/libglib-2.0.so.0", 0x1000};
    return nullopt;
  };
  // The zero is dropped, and equal neighbours become one frame even across it; the last 0x1234
  // stays because others stand between. Inside a module the offset from its base is given, 0x1234
  // - 0x1000 = 0x234, outside it the address itself.
  EXPECT_EQ(hang_frames({0x1234, 0, 0x1234, 0x1234, 0x2000, 0xdead0, 0x1234}, lookup),
            (std::vector<Frame>{
                Frame{"libglib-2.0.so.0", "0x234", nullopt, nullopt},
                Frame{"libglib-2.0.so.0", "0x1000", nullopt, nullopt},
                Frame{nullopt, "0xdead0", nullopt, nullopt},
                Frame{"libglib-2.0.so.0", "0x234", nullopt, nullopt},
            }));
  std::vector<std::uintptr_t> deep;
  // The cut keeps the first 50 of these 52 addresses, so the last one kept is 0x100000 + 50 =
  // 0x100032.
  for (std::uintptr_t a = 1; a <= 52; ++a) deep.push_back(0x100000 + a);
  const auto frames = hang_frames(deep, lookup);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.back().function, "0x100032");
}

TEST(HangFrames, AddressesOfThisProgramResolveToItsFile) {
  const auto here = reinterpret_cast<std::uintptr_t>(&hang_frames);
  const auto module = loaded_module(here);
  ASSERT_TRUE(module);
  EXPECT_EQ(base_name(module->path), "guards_tests");
  EXPECT_LT(module->base, here);
  EXPECT_FALSE(loaded_module(0x10));
}

}  // namespace
}  // namespace palvorin::guards
