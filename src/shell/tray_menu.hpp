// The tray icon's menu: what set-up puts in it, how it follows the
// recording state, and what its items do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"
#include "shell/desktop.hpp"

namespace palvorin::shell {

inline constexpr std::string_view kTrayId = "palvorin";
inline constexpr std::string_view kRecordingTooltip = "Orlenta nimmt auf";

// The menu as set-up builds it, top to bottom; `hotkey_label` is the German
// label of the stored shortcut.
std::vector<platform::TrayItem> tray_menu_items(const std::string& hotkey_label);
// The meeting items, made with the menu but not in it at first.
std::vector<platform::TrayItem> tray_meeting_items();

// The index of the first item with `id`, if any.
std::optional<std::size_t> menu_item_position(platform::Tray& tray, std::string_view id);

// Brings picture, tooltip and the meeting items in line with AppState. Runs
// on the main thread; `refresh_tray` schedules it there.
void build_tray_menu(DesktopApp& app);
void refresh_tray(DesktopApp& app);

// A click on the item `id`.
void on_tray_menu_event(DesktopApp& app, std::string_view id);

}  // namespace palvorin::shell
