// Global shortcuts on the harness's X server, driven by xdotool.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.hpp"

namespace palvorin::platform {
namespace {

using namespace std::chrono_literals;

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The events a facility delivered, as "press <text>" and "release <text>".
class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](const Shortcut& s, KeyState state) {
      std::lock_guard lock(mu_);
      events_.push_back((state == KeyState::Pressed ? "press " : "release ") + shortcut_text(s));
      cv_.notify_all();
    };
  }
  // The events once `n` arrived (or after the limit), then a moment more so
  // that a surplus shows.
  std::vector<std::string> after(std::size_t n, std::chrono::milliseconds settle = 300ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    lock.unlock();
    std::this_thread::sleep_for(settle);
    lock.lock();
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
    auto opened = open_x11_hotkeys(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    hotkeys = std::move(*opened);
    hotkeys->set_handler(recorder.handler());
  }

  Shortcut parse(const char* text) { return *parse_shortcut(text); }

  std::unique_ptr<Hotkeys> hotkeys;
  Recorder recorder;
};

TEST_F(X11HotkeysTest, ATapGivesOnePressAndOneReleaseWhateverTheLocks) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  const struct {
    const char* locks;  // keys toggled before the tap and again after it
  } cases[] = {{""}, {"Num_Lock"}, {"Caps_Lock"}, {"Num_Lock Caps_Lock"}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    if (*c.locks) run(std::string("xdotool key ") + c.locks);
    run("xdotool key ctrl+alt+space");
    if (*c.locks) run(std::string("xdotool key ") + c.locks);
    expected += 2;
    const auto events = recorder.after(expected);
    ASSERT_EQ(events.size(), expected) << "locks: " << c.locks;
    EXPECT_EQ(events[expected - 2], "press control+alt+Space") << c.locks;
    EXPECT_EQ(events[expected - 1], "release control+alt+Space") << c.locks;
  }
}

TEST_F(X11HotkeysTest, AHeldKeyIsOnePressAndOneReleaseAcrossTheRepeats) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  run("xset r on r rate 200 30");
  run("xdotool keydown ctrl+alt+space sleep 1.5 keyup space keyup alt keyup ctrl");
  EXPECT_EQ(recorder.after(2, 500ms),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space"}));
}

TEST_F(X11HotkeysTest, LettingGoOfTheModifiersFirstStillEndsTheHold) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  run("xdotool keydown ctrl+alt+space sleep 0.2 keyup ctrl sleep 0.1 keyup alt");
  EXPECT_EQ(recorder.after(1), (std::vector<std::string>{"press control+alt+Space"}));
  run("xdotool keyup space");
  EXPECT_EQ(recorder.after(2),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space"}));
}

TEST_F(X11HotkeysTest, OtherModifiersAndUnregisteredShortcutsAreNotReported) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Escape")));
  run("xdotool key ctrl+space alt+space ctrl+alt+shift+space");
  ASSERT_TRUE(hotkeys->unregister_shortcut(parse("Control+Alt+Space")));
  run("xdotool key ctrl+alt+space Escape");
  EXPECT_EQ(recorder.after(2), (std::vector<std::string>{"press Escape", "release Escape"}));
  EXPECT_EQ(hotkeys->unregister_shortcut(parse("Control+Alt+Space")).error().kind,
            HotkeyFailure::Failed);
}

TEST_F(X11HotkeysTest, AKeyAnotherClientHoldsIsTakenAndFreeOnceItLetsGo) {
  auto other = open_x11_hotkeys(nullptr);
  ASSERT_TRUE(other) << other.error();
  const Shortcut shortcut = parse("Control+Alt+KeyK");
  ASSERT_TRUE((*other)->register_shortcut(shortcut));

  auto refused = hotkeys->register_shortcut(shortcut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HotkeyFailure::Taken);
  // The refused grab left nothing behind: the holder still gets the key.
  Recorder holder;
  (*other)->set_handler(holder.handler());
  run("xdotool key ctrl+alt+k");
  EXPECT_EQ(holder.after(2).size(), 2u);

  ASSERT_TRUE((*other)->unregister_shortcut(shortcut));
  EXPECT_TRUE(hotkeys->register_shortcut(shortcut));
  run("xdotool key ctrl+alt+k");
  EXPECT_EQ(recorder.after(2).size(), 2u);
}

TEST_F(X11HotkeysTest, RefusalsOtherThanTakenAreToldApart) {
  EXPECT_EQ(parse_shortcut("Control+Alt+Leertaste").error().kind, HotkeyFailure::DoesNotParse);
  const auto no_key = hotkeys->register_shortcut(Shortcut{kControl, "NoSuchKey"});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, HotkeyFailure::Failed);
}

TEST_F(X11HotkeysTest, GrabsFollowTheLayoutWhenItChanges) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+KeyZ")));
  run("setxkbmap de");
  // xdotool presses the key that types "z" now: the one in the Y position.
  run("xdotool key ctrl+alt+z");
  const auto events = recorder.after(2);
  run("setxkbmap us");
  EXPECT_EQ(events,
            (std::vector<std::string>{"press control+alt+KeyZ", "release control+alt+KeyZ"}));
}

}  // namespace
}  // namespace palvorin::platform
