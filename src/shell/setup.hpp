// The set-up that turns the started shell into the tray program: the two
// windows, start at login once, the tray, the dictation shortcut, then the
// background work, strictly in this order.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/tray.hpp"
#include "shell/desktop.hpp"

namespace palvorin::shell {

inline constexpr std::string_view kReopenMarker = "reopen-window";
inline constexpr std::string_view kAutostartMarker = "autostart-default";

// The tray as set-up asks for it: menu rows, the meeting items kept aside,
// and the handler of clicks on items.
struct TraySpec {
  std::vector<platform::TrayItem> menu;
  std::vector<platform::TrayItem> extra;
  std::string tooltip;
  std::function<void(std::string id)> on_click;
};
using TrayFactory =
    std::function<std::expected<std::shared_ptr<platform::Tray>, std::string>(const TraySpec& spec)>;

// Work started once the windows, the tray and the shortcut exist, in list
// order; nothing started here is ever joined.
struct BackgroundStart {
  std::string name;
  std::function<void(DesktopApp&)> start;
};

struct SetupServices {
  platform::Autostart& autostart;
  TrayFactory make_tray;
  std::vector<BackgroundStart> background;
};

// Switches start at login on for this user.
std::expected<void, std::string> enable_autostart(platform::Autostart& autostart);

// Runs once on the main thread before the event loop. Fails with the error
// of the first window or tray that could not be made.
std::expected<void, std::string> setup_app(DesktopApp& app, SetupServices& services, bool first_start);

}  // namespace palvorin::shell
