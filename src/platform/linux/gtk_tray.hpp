// The tray icon on Ayatana AppIndicator (the StatusNotifierItem protocol with
// its menu exported over D-Bus). The protocol knows no tooltip: the text is
// shown as the item's title and the icon's accessible description.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace palvorin::platform {

struct IndicatorSpec {
  std::string id;
  // The pictures are written as PNG files into `icon_dir` (created 0700),
  // where the indicator host reads them.
  std::filesystem::path icon_dir;
  std::string_view idle_png;
  std::string_view recording_png;
  std::vector<TrayItem> menu;
  std::vector<TrayItem> extra;
  std::string tooltip;
  std::function<void(std::string id)> on_click;  // on the main thread
};

std::expected<std::shared_ptr<Tray>, std::string> make_indicator_tray(Shell& shell, IndicatorSpec spec);

}  // namespace palvorin::platform
