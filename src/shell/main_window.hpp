// The main window: one for the whole run, hidden instead of closed, brought
// to the front on a tab; the second start; the event loop's run events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/desktop.hpp"

namespace palvorin::shell {

// The main window's inner height in logical pixels: the primary monitor's
// work area less 80, limited to 520..860; 700 without a primary monitor.
double main_window_height(const std::optional<platform::Monitor>& primary);

// Shows, unminimises and focuses "main", then emits "tab" when a tab is
// given; first lets the updates start a quiet check when one is due.
void open_main_window(DesktopApp& app, std::optional<std::string> tab);

// A close request of a window: "main" is hidden instead (true: the close is
// prevented); every other window closes.
bool on_close_request(platform::Window& window);

// A later start of the program handed over to this one.
void on_second_instance(DesktopApp& app, const std::vector<std::string>& args, const std::string& cwd);

enum class RunEvent { ExitRequested, Exit };

// True when the event is refused: an exit request without a code (the
// program stays in the tray). At exit a running meeting ends and the lowered
// output volume goes back.
bool on_run_event(DesktopApp& app, RunEvent event, std::optional<int> code);

}  // namespace palvorin::shell
