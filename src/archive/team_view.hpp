// What the archive card of the main window shows, the team's notification
// settings that the service keeps, and this computer's own archive choices.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "archive/joining.hpp"
#include "meetings/slack.hpp"

namespace palvorin::archive {

// The view of the archive card.
struct TeamArchiveView {
  // The service's archive state as it came; none when it could not be asked.
  std::optional<nlohmann::json> server;
  // Why it could not be asked; none when it was, or when the service does not
  // offer the archive at all.
  std::optional<std::string> error;
  bool joined = false;  // this computer holds the key of the service's team
  bool shareMeetings = true;
  bool dictations = false;
  bool slack = false;  // a personal Slack address is kept
  // The service's archive of the team is on, and this computer keeps a
  // set-up of that team whose answer was lost: it can finish the set-up.
  bool setupUnfinished = false;
};

// The compact JSON of the view, members in declaration order;
// `setupUnfinished` only when it is true.
std::string team_archive_view_json(const TeamArchiveView& view);

// Asks the service and reads the membership record; never fails.
service::Task<TeamArchiveView> team_archive_state(ArchiveAccess access);

// Asks the service to mail the user on a new archived recording, or not.
service::Task<ArchiveResult<void>> team_archive_mail(ArchiveAccess access, bool on);
// Sets the team's Slack address at the service; one that is empty after
// trimming removes it.
service::Task<ArchiveResult<void>> team_archive_team_slack(ArchiveAccess access, std::string url);

inline const std::string kSlackAddressText =
    std::string("Bitte die Webhook-Adresse aus Slack einfügen") + " (beginnt mit " +
    std::string(meetings::kSlackWebhookPrefix) + ").";

// This computer's archive choices. Switching dictations on counts every
// dictation already in `recordings` as sent, so that only later ones go to
// the archive. A given Slack address is trimmed: empty removes the address,
// anything but a webhook address refuses the whole change; none keeps it.
// One read-modify-write under the membership entry's lock. Blocks on files.
ArchiveResult<void> archive_settings(const store::SecretEntry& membership,
                                     const std::filesystem::path& recordings, bool share_meetings,
                                     bool dictations, const std::optional<std::string>& slack_url);

// Deletes the membership and with it the archive key; asks the service
// nothing.
void archive_forget(const store::SecretEntry& membership);

}  // namespace palvorin::archive
