/*
 * Keeps the overlay window click-through except while the pointer is over a reported button.
 * set_bar_buttons replaces the shared rectangles, check_click_through tests the pointer against a
 * copy of them, and OverlayTask repeats that test on a timer. The loop ends once the bar is
 * hidden, so wake() has to be called after the bar is shown again.
 */
#include "shell/bar_window.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace palvorin::shell {

using dictation::BarApp;
using dictation::kOverlayWindow;

void set_bar_buttons(core::Core& core, std::vector<std::array<double, 4>> rects) {
  core.bar.button_rects.with([&](auto& stored) { stored = std::move(rects); });
}

bool check_click_through(dictation::BarApp& app, bool& inside) {
  platform::Window* window = app.shell.window(dictation::kOverlayWindow);
  if (!window) return false;
  const auto rects = app.core.bar.button_rects.copy();
  const bool visible = window->visible();
  bool now_inside = false;
  if (!rects.empty() && visible) {
    const auto cursor = app.shell.cursor_position();
    const auto origin = cursor ? window->outer_position() : std::nullopt;
    const double scale = origin ? window->scale_factor() : 0;
    if (cursor && origin && scale > 0) {
      // Brings the pointer into the rectangles' units, relative to the window: cursor x 1100,
      // origin x 1000 and scale 2 give px 50.
      const double px = (cursor->x - origin->x) / scale;
      const double py = (cursor->y - origin->y) / scale;
      for (const auto& [x, y, w, h] : rects) {
        if (x <= px && px <= x + w && y <= py && py <= y + h) {
          now_inside = true;
          break;
        }
      }
    }
  }
  if (now_inside != inside) {
    window->set_ignore_cursor_events(!now_inside);
    inside = now_inside;
  }
  return visible;
}

bool OverlayTask::keep_running() {
  // Cleared before visible() is read, so that a wake() from now on can start a loop of its own;
  // the exchange then lets just one of the two go on.
  running_.store(false);
  platform::Window* window = app_.shell.window(dictation::kOverlayWindow);
  return window && window->visible() && !running_.exchange(true);
}

void OverlayTask::wake() {
  if (running_.exchange(true)) return;
  auto task = [](OverlayTask& self) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (;;) {
      wait.expires_after(std::chrono::milliseconds(100));
      co_await wait.async_wait(asio::use_awaitable);
      if (!check_click_through(self.app_, self.inside_) && !self.keep_running()) co_return;
    }
  };
  asio::co_spawn(app_.timers, task(*this), asio::detached);
}

}  // namespace palvorin::shell
