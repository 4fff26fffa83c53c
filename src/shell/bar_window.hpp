// The recording bar as a window on the desktop: it lets every click through
// except those on the buttons its page reports.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "core/core.hpp"
#include "dictation/bar.hpp"

namespace palvorin::shell {

// The body of the command `bar_buttons`.
void set_bar_buttons(core::Core& core, std::vector<std::array<double, 4>> rects);

// One click-through check: whether the pointer is over a button of the
// visible bar. Switches the window only when that differs from `inside`,
// which it then updates. Gives whether the bar is visible.
bool check_click_through(dictation::BarApp& app, bool& inside);
// The click-through checks, every 100 ms while the bar is visible: a hidden
// bar costs no wake-ups.
class OverlayTask {
 public:
  explicit OverlayTask(dictation::BarApp app) : app_(app) {}
  // Starts the checks unless they run (any thread); they end by themselves
  // at the first check that finds the bar hidden.
  void wake();
  bool running() const { return running_.load(); }

 private:
  // Whether the checks go on after one that found the bar hidden: only when
  // the bar was shown again meanwhile and nobody else started them.
  bool keep_running();

  dictation::BarApp app_;
  std::atomic<bool> running_{false};
  bool inside_ = false;  // the window is made click-through; one loop at a time
};

}  // namespace palvorin::shell
