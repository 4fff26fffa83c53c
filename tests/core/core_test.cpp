/*
 * Drives the shared core object through its fixture: start values, the set of recordings in
 * progress, the meeting check, the work notifier and the host that settings code uses to change
 * state. State behind a lock is reached through with() or copy(). The last test needs no fixture
 * and runs a HotkeyWorker on its own thread, using a promise to know when its queue has been
 * worked off.
 */
#include "core/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/fake/tray.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::core {
namespace {

TEST_F(CoreFixture, StartsIdleWithTheGivenSettings) {
  core.app_state.with([&](AppState& s) {
    EXPECT_EQ(s.current_settings.hotkey, "Control+Alt+Space");
    EXPECT_EQ(s.field_kind, "other");
    EXPECT_FALSE(s.dictation_hotkey);
    EXPECT_FALSE(s.running_dictation || s.running_meeting || s.kept_original || s.front_pid);
    EXPECT_EQ(s.dictation_phase, DictationPhase::Idle);
    EXPECT_EQ(s.hotkey_phase, HotkeyPhase::Idle);
    // Equality holds only while the fixture's clock stands still between building the core and
    // this check.
    EXPECT_EQ(s.press_instant, clock.monotonic());
    EXPECT_EQ(s.dictation_number, 0u);
    EXPECT_FALSE(s.formulate || s.hotkey_paused || s.call_ended);
  });
  EXPECT_EQ(core.install_entry.name(), "install");
  EXPECT_EQ(core.api.base_url(), "http://127.0.0.1:9");
  EXPECT_FALSE(core::meeting_running(core));
}

// The return value tells the caller whether it got the mark. A second mark for r1 fails until r1
// is unmarked, and r2 is independent of it.
TEST_F(CoreFixture, ProcessingSetRefusesASecondMark) {
  EXPECT_TRUE(core::mark_processing(core, "r1"));
  EXPECT_FALSE(core::mark_processing(core, "r1"));
  EXPECT_TRUE(core::mark_processing(core, "r2"));
  core::unmark_processing(core, "r1");
  EXPECT_TRUE(core::mark_processing(core, "r1"));
}

TEST_F(CoreFixture, MeetingRunningFollowsTheState) {
  // The null pointer is enough here: the check must answer true as soon as a meeting is stored,
  // without using what it points to.
  core.app_state.with([](AppState& s) { s.running_meeting = RunningMeeting{{"/r/m1", nullptr}, 5}; });
  EXPECT_TRUE(core::meeting_running(core));
}

TEST_F(CoreFixture, TwoNotificationsBeforeTheWaitWakeOnce) {
  // Nobody waits yet, so a notification has to be remembered. Two of them are remembered as one.
  core.work_notify->notify();
  core.work_notify->notify();
  // The notifier is a by-value parameter, so the coroutine frame holds its own reference for as
  // long as the task waits. A captured one would live in the lambda object instead.
  auto waiter = [](std::shared_ptr<service::Notifier> n) -> service::Task<int> {
    co_await n->wait();
    co_return 1;
  };
  auto notify = core.work_notify;
  auto first = runtime.spawn(waiter(notify));
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(5)));
  auto second = runtime.spawn(waiter(notify));
  // The first waiter used up the single stored wake, so this one must still be waiting after 100
  // ms, until the next notify().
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
  // Taking moves the shortcut out of the state, which is why the second take finds nothing.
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
TEST(HotkeyWorker, RunsJobsOneAtATimeInOrderOffTheSendingThread) {
  // A plain vector without a lock: it is written in the jobs and read here after the promise is
  // set, which orders the accesses.
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_sender{false};
  const auto sender = std::this_thread::get_id();
  std::promise<void> done;
  {
    HotkeyWorker worker;
    for (int i = 0; i < 5; ++i)
      worker.send([&, i] {
        // The old value is compared, so anything but 0 means another job was still between this
        // line and the decrement.
        if (running++ != 0) overlapped = true;
        if (std::this_thread::get_id() == sender) on_sender = true;
        // Job 0 sleeps longest. If jobs ran side by side, the later ones would overtake it and
        // show up in the order and the overlap flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 30 : 1));
        order.push_back(i);
        --running;
      });
    worker.send([&] { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_sender);
}

}  // namespace
}  // namespace palvorin::core
