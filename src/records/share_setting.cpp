#include "records/share_setting.hpp"

namespace palvorin::records {

std::optional<Setting> parse_share_setting(const nlohmann::json& team) {
  if (!team.is_object()) return std::nullopt;
  // An invitation the user has not taken up yet gives no rule.
  if (const auto invited = team.find("invited"); invited != team.end() && *invited == true)
    return std::nullopt;
  const auto protocol = team.find("protocol");
  if (protocol == team.end()) return std::nullopt;
  auto setting = from_json_value<Setting>(*protocol);
  if (!setting || (setting->to != "company" && setting->to != "all")) return std::nullopt;
  return std::move(*setting);
}

}  // namespace palvorin::records
