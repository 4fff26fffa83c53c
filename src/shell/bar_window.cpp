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

void check_click_through(dictation::BarApp& app, bool& inside) {
  platform::Window* window = app.shell.window(dictation::kOverlayWindow);
  if (!window) return;
  const auto rects = app.core.bar.button_rects.copy();
  bool now_inside = false;
  if (!rects.empty() && window->visible()) {
    const auto cursor = app.shell.cursor_position();
    const auto origin = cursor ? window->outer_position() : std::nullopt;
    const double scale = origin ? window->scale_factor() : 0;
    if (cursor && origin && scale > 0) {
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
  if (now_inside == inside) return;
  window->set_ignore_cursor_events(!now_inside);
  inside = now_inside;
}

void start_overlay_task(dictation::BarApp& app) {
  auto task = [](dictation::BarApp app) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    bool inside = false;  // the window is made click-through
    for (;;) {
      wait.expires_after(std::chrono::milliseconds(100));
      co_await wait.async_wait(asio::use_awaitable);
      check_click_through(app, inside);
    }
  };
  asio::co_spawn(app.timers, task(app), asio::detached);
}

}  // namespace palvorin::shell
