/*
 * Fills in the settings for the main window and the recording bar by field name and creates
 * nothing itself; what a spec leaves out keeps the default of WindowSpec.
 */
#include "shell/windows.hpp"

#include "dictation/bar.hpp"
#include "shell/pages.hpp"

namespace palvorin::shell {

// `height` is passed on as given, without a check against the minimum of 520.
platform::WindowSpec main_window_spec(int height, bool visible) {
  return platform::WindowSpec{.label = std::string(kMainWindow),
                              .title = "Orlenta",
                              .url = page_url("index.html"),
                              .width = 760,
                              .height = height,
                              .min_width = 440,
                              .min_height = 520,
                              .centred = true,
                              .visible = visible};
}

// Both focus flags are off so that showing the bar leaves the keyboard with the application below.
// The named initialisers have to follow the declaration order of WindowSpec, or this does not
// compile.
platform::WindowSpec overlay_window_spec() {
  return platform::WindowSpec{.label = std::string(dictation::kOverlayWindow),
                              .title = "Orlenta Aufnahme",
                              .url = page_url("overlay.html"),
                              .width = 760,
                              .height = 80,
                              .visible = false,
                              .resizable = false,
                              .decorated = false,
                              .transparent = true,
                              .always_on_top = true,
                              .focus_on_show = false,
                              .focusable = false,
                              .all_workspaces = true,
                              .in_taskbar = false};
}

}  // namespace palvorin::shell
