#include "shell/bar_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dictation/fake_bar_peers.hpp"
#include "test_support/process.hpp"

namespace palvorin::shell {
namespace {

using dictation::BarFixture;

TEST_F(BarFixture, ClickThroughFollowsThePointerOverButtons) {
  window->shown = true;
  window->position = {100, 200};
  window->scale = 1.5;
  bool inside = false;
  struct Case {
    double x, y;
    bool inside;
  } cases[] = {
      {100 + 15, 200 + 12, true},    {100 + 63, 200 + 60, true},    {100 + 14.9, 200 + 30, false},
      {100 + 63.1, 200 + 30, false}, {100 + 30, 200 + 60.1, false},
  };
  // No rectangles: outside wherever the pointer is.
  shell.pointer = platform::PixelPoint{115, 212};
  check_click_through(app, inside);
  EXPECT_FALSE(inside);
  EXPECT_TRUE(window->calls.empty());

  set_rects({{10, 8, 32, 32}});
  for (const auto& c : cases) {
    shell.pointer = platform::PixelPoint{c.x, c.y};
    check_click_through(app, inside);
    EXPECT_EQ(inside, c.inside) << c.x << "," << c.y;
    EXPECT_EQ(window->ignoring_cursor, !c.inside);
  }
  // The switch moves only on a change.
  EXPECT_EQ(window->calls, (std::vector<std::string>{"ignore false", "ignore true"}));

  // Hiding while the pointer rests on a button lets clicks through again.
  shell.pointer = platform::PixelPoint{120, 220};
  check_click_through(app, inside);
  dictation::refresh_overlay_window(app);
  check_click_through(app, inside);
  EXPECT_FALSE(inside);
  EXPECT_TRUE(window->ignoring_cursor);
}

// The checks run while the bar shows and end once it is hidden, so a hidden
// bar costs no wake-ups; showing it again starts them anew.
TEST_F(BarFixture, ClickThroughChecksRunOnlyWhileTheBarShows) {
  using namespace std::chrono_literals;
  OverlayTask task(app);
  const auto settles = [&](bool running) {
    return testing::eventually([&] { return task.running() == running; }, 2s);
  };
  task.wake();  // as at start, with the bar hidden
  EXPECT_TRUE(settles(false));

  window->shown = true;
  task.wake();
  task.wake();  // a second show while the checks run starts no second loop
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(task.running());
  set_rects({{10, 8, 32, 32}});
  shell.pointer = platform::PixelPoint{window->position.x + 20, window->position.y + 20};
  EXPECT_TRUE(testing::eventually([&] { return !window->ignoring_cursor; }, 2s));

  window->shown = false;
  EXPECT_TRUE(settles(false));
  window->shown = true;
  task.wake();
  EXPECT_TRUE(task.running());
  window->shown = false;
  EXPECT_TRUE(settles(false));
}

}  // namespace
}  // namespace palvorin::shell
