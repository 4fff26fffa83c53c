// A desktop shell in memory: windows keep the state their calls give them,
// events delivered to a page are logged, and monitors and the pointer are
// scripted. The calling thread counts as the main thread: `call_on_main`
// and `post_to_main` run at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace palvorin::platform::fake {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowSpec spec) : spec(std::move(spec)), shown(this->spec.visible) {}

  const std::string& label() const override { return spec.label; }
  void show() override;
  void hide() override;
  void unminimise() override;
  void focus() override;
  bool visible() override;
  bool minimised() override;
  bool has_focus() override;
  void set_size(int width, int height) override;
  void set_position(int x, int y) override;
  std::optional<PixelPoint> outer_position() override;
  std::optional<std::pair<int, int>> outer_size() override;
  double scale_factor() override;
  void set_ignore_cursor_events(bool ignore) override;
  void deliver_event(std::string_view name, std::string_view payload) override;

  // The state, as the calls left it; read and set by tests under `mu`.
  std::mutex mu;
  WindowSpec spec;
  bool shown = false;
  bool iconified = false;
  bool focused = false;
  bool ignoring_cursor = false;
  PixelPoint position;
  double scale = 1.0;
  std::optional<std::pair<int, int>> size;  // the outer size; none: the query fails
  // Every call in order: "show", "hide", "unminimise", "focus",
  // "size 760x80", "position 10,20", "ignore true".
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload
};

class FakeShell final : public Shell {
 public:
  int run() override { return exit_code; }
  void quit(int code) override { exit_code = code; }
  void call_on_main(std::function<void()> fn) override { fn(); }
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::expected<Window*, std::string> create_window(const WindowSpec& spec) override;
  Window* window(std::string_view label) override;
  void set_close_handler(std::function<bool(Window&)> handler) override { close_handler = std::move(handler); }
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<PixelPoint> cursor_position() override;

  // The user closes the window `label`: true when it still exists.
  bool request_close(std::string_view label);
  // The window by label, as its fake; null when none exists.
  FakeWindow* fake_window(std::string_view label);

  std::mutex mu;
  std::vector<Monitor> screens;       // the one marked primary is the primary monitor
  std::optional<PixelPoint> pointer;  // none: the query fails
  std::string refuse_window;          // a window of this label cannot be created
  int exit_code = 0;
  std::function<bool(Window&)> close_handler;

 private:
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
};

}  // namespace palvorin::platform::fake
