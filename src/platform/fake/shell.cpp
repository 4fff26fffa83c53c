/*
 * Keeps windows, monitors and the pointer as plain data that tests script and read back. The shell
 * owns its windows by label and hands out bare pointers to them; each window records the effect of
 * a call and, for the calls that change it, a line in `calls`. Shell and windows have a mutex
 * each, so holding one window's lock does not block another window.
 */
#include "platform/fake/shell.hpp"

namespace palvorin::platform::fake {

void FakeWindow::show() {
  std::lock_guard lock(mu);
  shown = true;
  // A window that already has focus keeps it; otherwise showing gives focus only when the spec
  // asks for it and the window can take it.
  focused = focused || (spec.focus_on_show && spec.focusable);
  calls.push_back("show");
}

void FakeWindow::hide() {
  std::lock_guard lock(mu);
  shown = false;
  focused = false;
  calls.push_back("hide");
}

void FakeWindow::unminimise() {
  std::lock_guard lock(mu);
  iconified = false;
  calls.push_back("unminimise");
}

void FakeWindow::focus() {
  std::lock_guard lock(mu);
  // Assigned, not just set: on a window that cannot take focus this clears the flag.
  focused = spec.focusable;
  calls.push_back("focus");
}

bool FakeWindow::visible() {
  std::lock_guard lock(mu);
  return shown;
}

bool FakeWindow::has_focus() {
  std::lock_guard lock(mu);
  // focus() may set the flag while the window is hidden; it counts only once the window is shown.
  return shown && focused;
}

bool FakeWindow::minimised() {
  std::lock_guard lock(mu);
  return iconified;
}

void FakeWindow::set_size(int width, int height) {
  std::lock_guard lock(mu);
  spec.width = width;
  spec.height = height;
  calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeWindow::set_position(int x, int y) {
  std::lock_guard lock(mu);
  position = PixelPoint{double(x), double(y)};
  calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
}

std::optional<PixelPoint> FakeWindow::outer_position() {
  std::lock_guard lock(mu);
  // A hidden window reports no position, though set_position still stores one that appears after
  // show().
  if (!shown) return std::nullopt;
  return position;
}

std::optional<std::pair<int, int>> FakeWindow::outer_size() {
  std::lock_guard lock(mu);
  // set_size changes the spec, not this value, so the outer size stays whatever the test put
  // there.
  return size;
}

double FakeWindow::scale_factor() {
  std::lock_guard lock(mu);
  return scale;
}

void FakeWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(mu);
  ignoring_cursor = ignore;
  calls.push_back(ignore ? "ignore true" : "ignore false");
}

void FakeWindow::deliver_event(std::string_view name, std::string_view payload) {
  std::lock_guard lock(mu);
  events.emplace_back(name, payload);
}

std::expected<Window*, std::string> FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu);
  if (spec.label == refuse_window)
    return std::unexpected("Fenster " + spec.label + " ließ sich nicht öffnen.");
  if (windows_.count(spec.label))
    return std::unexpected("Fenster " + spec.label + " gibt es schon.");
  // The slot is filled under the same lock that created it, so lookups do not see an empty one.
  auto& slot = windows_[spec.label];
  slot = std::make_unique<FakeWindow>(spec);
  return slot.get();
}

Window* FakeShell::window(std::string_view label) {
  // Takes no lock here, because fake_window locks `mu` and a std::mutex cannot be locked twice by
  // one thread.
  return fake_window(label);
}

FakeWindow* FakeShell::fake_window(std::string_view label) {
  std::lock_guard lock(mu);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Monitor> FakeShell::monitors() {
  std::lock_guard lock(mu);
  return screens;
}

std::optional<Monitor> FakeShell::primary_monitor() {
  std::lock_guard lock(mu);
  for (const auto& m : screens)
    if (m.primary) return m;
  return std::nullopt;
}

std::optional<PixelPoint> FakeShell::cursor_position() {
  std::lock_guard lock(mu);
  return pointer;
}

bool FakeShell::request_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  if (close_handler && close_handler(*it->second)) return true;
  // Reached without a handler or when it returned false; erasing destroys the window, so pointers
  // to it must not be used afterwards.
  windows_.erase(it);
  return false;
}

}  // namespace palvorin::platform::fake
