// What the account side keeps of the user's team: its sharing rule with the
// time it was read, and its protocol template. Both live in Core; the account
// reads replace them, the meetings read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/core.hpp"

namespace palvorin::core {

// How long an account read's team rule counts as fresh.
inline constexpr std::uint64_t kTeamShareLifetime = 600000;

// Stores the rule of the team object whose JSON text is `team` (none without
// a team) as read at `now`, and the team's member "meetingTemplate" when it
// is a text (else none) as the team's protocol template; each under its own
// lock, one after the other.
void apply_account_settings(Core& core, std::optional<std::string_view> team, std::uint64_t now);

// Whether a cache read at `fetched_at` is still fresh at `now`; a read that
// lies after `now` (the clock went back) counts as just made.
bool team_share_fresh(const TeamShareCache& cache, std::uint64_t now);

}  // namespace palvorin::core
