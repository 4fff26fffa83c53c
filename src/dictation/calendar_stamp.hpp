// Whether a starting meeting should look its calendar event up again: the
// calendar cache's last successful fetch lies five minutes or more before
// the meeting's start.
#pragma once

#include <cstdint>

#include "core/core.hpp"

namespace palvorin::dictation {

// True when `t` (ms since 1970) lies at least 300000 ms after the cache's
// fetch stamp; a stamp after `t` counts as 0 ms, a cache never fetched as
// fetched at 0.
bool stamp_older_than_5_min(core::Core& core, std::uint64_t t);

}  // namespace palvorin::dictation
