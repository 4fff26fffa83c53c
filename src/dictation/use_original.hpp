// The swap of a pasted rewrite for the literal transcript: the command
// `use_original` and the original-text shortcut's job.
#pragma once

#include <functional>
#include <string>

#include "core/core.hpp"
#include "dictation/bar.hpp"

namespace palvorin::dictation {

// What the swap needs of the recording bar.
struct OriginalSwapBar {
  // Redraws the bar once the rewrite notice is to go.
  std::function<void()> refresh;
  // Shows a notice of kind "info" that belongs to no recording.
  std::function<void(const std::string&)> info_notice;
};

// The recording bar's side of the swap: the bar is refreshed, notices go to
// it as "info" of no recording.
OriginalSwapBar swap_bar_of(BarApp& bar);

// Takes the kept transcript (at most once: it is forgotten and its shortcut
// released), refreshes the bar and pastes the transcript in place of the
// rewrite on a detached thread. Nothing happens when no transcript is kept.
void use_original_body(core::Core& core, const OriginalSwapBar& bar);

}  // namespace palvorin::dictation
