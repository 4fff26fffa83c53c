/*
 * Splits the account's team JSON into two values cached in Core, and judges by age whether the
 * cached sharing rule may still be used.
 */
#include "core/team_settings.hpp"

#include "records/json_read.hpp"

namespace palvorin::core {

void apply_account_settings(Core& core, std::optional<std::string_view> team, std::uint64_t now) {
  std::optional<records::Setting> setting;
  if (team) setting = records::parse_share_setting(*team);
  core.team_share_cache.with([&](std::optional<TeamShareCache>& cache) {
    // Stored even when there is no team or rule, so that this answer counts as freshly read too.
    cache = TeamShareCache{now, std::move(setting)};
  });

  std::optional<std::string> meeting_template;
  const auto parsed = team ? records::parse_json(*team) : std::nullopt;
  if (parsed && parsed->is_object()) {
    if (const auto found = parsed->find("meetingTemplate");
        found != parsed->end() && found->is_string())
      meeting_template = found->get<std::string>();
  }
  core.team_meeting_template.with(
      [&](std::optional<std::string>& value) { value = std::move(meeting_template); });
}

bool team_share_fresh(const TeamShareCache& cache, std::uint64_t now) {
  const std::uint64_t age = now > cache.fetched_at ? now - cache.fetched_at : 0;
  // An age of 599999 is still fresh, 600000 is not.
  return age < kTeamShareLifetime;
}

}  // namespace palvorin::core
