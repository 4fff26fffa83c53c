// The program's two windows as they are created: the main window and the
// recording bar, which sits over other applications without ever taking
// the focus or the clicks meant for them.
#pragma once

#include "platform/shell.hpp"

namespace palvorin::shell {

inline constexpr std::string_view kMainWindow = "main";

// `height` in logical pixels; shown at once when `visible`.
platform::WindowSpec main_window_spec(int height, bool visible);
// Hidden until the recording control shows it; made click-through after
// creation.
platform::WindowSpec overlay_window_spec();

}  // namespace palvorin::shell
