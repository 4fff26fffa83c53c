// The recording bar as a window on the desktop: it lets every click through
// except those on the buttons its page reports.
#pragma once

#include <array>
#include <vector>

#include "core/core.hpp"
#include "dictation/bar.hpp"

namespace palvorin::shell {

// The body of the command `bar_buttons`.
void set_bar_buttons(core::Core& core, std::vector<std::array<double, 4>> rects);

// One click-through check: whether the pointer is over a button of the
// visible bar. Switches the window only when that differs from `inside`,
// which it then updates.
void check_click_through(dictation::BarApp& app, bool& inside);
// Checks every 100 ms for the life of the program.
void start_overlay_task(dictation::BarApp& app);

}  // namespace palvorin::shell
