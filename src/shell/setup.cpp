/*
 * Builds the program's parts in dependency order. A window or tray that cannot be made ends the
 * set-up at once, before any background work starts; failures of start at login and of the
 * shortcut do not. Two marker files in the data folder carry state between runs: one is used up by
 * being read, the other stays once written.
 */
#include "shell/setup.hpp"

#include <cmath>
#include <system_error>

#include "base/brand.hpp"
#include "shell/main_window.hpp"
#include "shell/tray_menu.hpp"
#include "shell/windows.hpp"
#include "store/atomic_write.hpp"
#include "store/hotkey_text.hpp"
#include "store/settings.hpp"

namespace palvorin::shell {

namespace fs = std::filesystem;

namespace {

bool take_reopen_marker(const fs::path& data) {
  std::error_code ec;
  return fs::remove(data / kReopenMarker, ec) && !ec;
}

void start_at_login_once(const fs::path& data, platform::Autostart& autostart) {
  const fs::path marker = data / kAutostartMarker;
  std::error_code ec;
  // The marker keeps a user's later switch-off from being undone. It is written only when start at
  // login is on or was just enabled, so a failed attempt is repeated at the next start.
  if (fs::exists(marker, ec)) return;
  const auto on = autostart.enabled();
  if ((on && *on) || enable_autostart(autostart)) (void)store::write_file_atomically(marker, "1");
}

}  // namespace

std::expected<void, std::string> enable_autostart(platform::Autostart& autostart) {
  return autostart.enable();
}

std::expected<void, std::string> setup_app(DesktopApp& app, SetupServices& services, bool first_start) {
  const bool reopen = take_reopen_marker(app.data);
  const double height = main_window_height(app.shell.primary_monitor());

  auto main = app.shell.create_window(main_window_spec(static_cast<int>(std::lround(height)), first_start || reopen));
  if (!main) return std::unexpected(main.error());
  auto overlay = app.shell.create_window(overlay_window_spec());
  if (!overlay) return std::unexpected(overlay.error());
  (*overlay)->set_ignore_cursor_events(true);

  start_at_login_once(app.data, services.autostart);

  const std::string hotkey_text =
      app.core.app_state.with([](core::AppState& s) { return s.current_settings.hotkey; });
  // The click handler refers to `app`, which must outlive the tray.
  TraySpec spec{tray_menu_items(store::hotkey_label(hotkey_text, app.layout)), tray_meeting_items(),
                std::string(base::kBrandName),
                [&app](std::string id) { on_tray_menu_event(app, id); }};
  auto tray = services.make_tray(spec);
  if (!tray) return std::unexpected(tray.error());
  app.core.tray.with([&](std::optional<core::TrayMenu>& menu) { menu = core::TrayMenu{*tray}; });

  const std::string stored =
      app.core.app_state.with([](core::AppState& s) { return s.current_settings.hotkey; });
  core::CoreSettingsHost host(app.core);
  // A failed registration is recorded and the main window opened on a tab, which needs the window
  // created above.
  if (auto registered = store::tray_labels(host, app.core.hotkeys, app.layout, stored); !registered) {
    app.core.shared.hotkey_problem.with([&](std::optional<std::string>& p) { p = registered.error(); });
    open_main_window(app, "einstellungen");
  }

  for (auto& work : services.background) work.start(app);
  return {};
}

}  // namespace palvorin::shell
