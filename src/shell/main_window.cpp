/*
 * Keeps one main window for the run: closing hides it, and `open_main_window` shows it again, also
 * for a second start.
 */
#include "shell/main_window.hpp"

#include <algorithm>

#include "shell/pages.hpp"
#include "shell/windows.hpp"

namespace palvorin::shell {

double main_window_height(const std::optional<platform::Monitor>& primary) {
  double height = 700;
  // A work area 1080 high at scale 1.5 gives 1080 / 1.5 - 80 = 640; a scale of zero or less keeps
  // 700 and avoids the division.
  if (primary && primary->scale > 0) height = primary->work_area.height / primary->scale - 80;
  return std::clamp(height, 520.0, 860.0);
}

void open_main_window(DesktopApp& app, std::optional<std::string> tab) {
  app.updates.check_on_window_open();
  platform::Window* main = app.shell.window(kMainWindow);
  if (!main) return;
  main->show();
  main->unminimise();
  main->focus();
  if (tab) (void)emit_event(app.shell, kMainWindow, "tab", reply_string(*tab));
}

bool on_close_request(platform::Window& window) {
  if (window.label() != kMainWindow) return false;
  window.hide();
  return true;
}

void on_second_instance(DesktopApp& app, const std::vector<std::string>&, const std::string&) {
  open_main_window(app, std::nullopt);
}

bool on_run_event(DesktopApp& app, RunEvent event, std::optional<int> code) {
  if (event == RunEvent::Exit) {
    // An unset hook is skipped, since calling an empty std::function throws.
    if (app.end_meeting) app.end_meeting();
    if (app.restore_output_volume) app.restore_output_volume();
    return false;
  }
  return !code.has_value();
}

}  // namespace palvorin::shell
