/*
 * Combines the service's archive state with this computer's membership record into one view, and
 * changes the settings kept on either side. team_archive_state asks the service first and then
 * reads the record on the blocking pool, because the service's team id decides whether the record
 * counts as joined. The mail and team Slack settings go to the service through put, whereas
 * archive_settings and archive_forget change only the local entry and hold its lock while they do.
 */
#include "archive/team_view.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "archive/device.hpp"
#include "audio/segments.hpp"
#include "base/text.hpp"
#include "records/json.hpp"
#include "service/token.hpp"

namespace palvorin::archive {

namespace {

// The service's team id: `team`.`id` when that is a text.
std::optional<std::string> service_team_id(const std::optional<nlohmann::json>& server) {
  // Each level is checked before it is entered, so a state of an unexpected shape gives none
  // instead of a JSON exception.
  if (!server || !server->is_object()) return std::nullopt;
  const auto team = server->find("team");
  if (team == server->end() || !team->is_object()) return std::nullopt;
  const auto id = team->find("id");
  if (id == team->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The parameters are values because the coroutine's frame must own them while the request runs.
// `access` still holds references, so the client and the installation entry must outlive the task.
service::Task<ArchiveResult<void>> put(ArchiveAccess access, std::string path,
                                       nlohmann::json body) {
  auto sending =
      service::api_request(access.api, access.install, "PUT", std::move(path), std::move(body));
  service::ApiResult<nlohmann::json> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(reply.error().text());
  co_return ArchiveResult<void>();
}

}  // namespace

std::string team_archive_view_json(const TeamArchiveView& view) {
  records::JsonWriter w(records::Form::Compact);
  w.begin_object();
  w.key("server");
  if (view.server)
    w.value(*view.server);
  else
    w.null();
  w.field_opt_str("error", view.error);
  w.field_bool("joined", view.joined);
  w.field_bool("shareMeetings", view.shareMeetings);
  w.field_bool("dictations", view.dictations);
  w.field_bool("slack", view.slack);
  if (view.setupUnfinished) w.field_bool("setupUnfinished", true);
  w.end_object();
  return w.take();
}

service::Task<TeamArchiveView> team_archive_state(ArchiveAccess access) {
  TeamArchiveView view;
  auto asking = service::api_request(access.api, access.install, "GET", "/v1/archive");
  service::ApiResult<nlohmann::json> reply = co_await std::move(asking);
  if (reply)
    view.server = std::move(*reply);
  else if (reply.error().kind != service::ApiErrorKind::Unsupported)
    view.error = reply.error().text();

  // The pool's lambda refers to the membership in this coroutine's frame, which stays alive
  // because the read is awaited below.
  const store::SecretEntry& entry = access.membership;
  auto reading = service::run_blocking(
      access.api.blocking(), [&entry](service::CancelFlag&) { return read_team_record(entry); });
  std::optional<Device> device = co_await std::move(reading);
  const auto team_id = service_team_id(view.server);
  if (device && device->setupRecovery) {
    // A set-up whose answer was lost is no membership; once the service's
    // archive of its team is on, only this computer can finish it.
    view.setupUnfinished =
        view.server && archive_switched_on(*view.server) && team_id && *team_id == device->teamId;
    // Both secrets are overwritten first, since the reset alone would only release their memory.
    // With no device left, the view keeps its default choices.
    OPENSSL_cleanse(device->key.data(), device->key.size());
    OPENSSL_cleanse(device->setupRecovery->data(), device->setupRecovery->size());
    device.reset();
  }
  if (device) {
    // A record of another team, or one whose key does not load, is not joined, yet its choices are
    // still shown.
    view.joined = team_id && *team_id == device->teamId && load_archive_key(*device).has_value();
    view.shareMeetings = device->shareMeetings;
    view.dictations = device->dictations;
    view.slack = !device->slackUrl.empty();
  }
  co_return view;
}

service::Task<ArchiveResult<void>> team_archive_mail(ArchiveAccess access, bool on) {
  return put(access, "/v1/archive/notify", nlohmann::json{{"mail", on}});
}

service::Task<ArchiveResult<void>> team_archive_team_slack(ArchiveAccess access, std::string url) {
  const std::string_view trimmed = base::trim_white_space(url);
  nlohmann::json address =
      trimmed.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(trimmed));
  return put(access, "/v1/archive/slack", nlohmann::json{{"url", std::move(address)}});
}

ArchiveResult<void> archive_settings(const store::SecretEntry& membership,
                                     const std::filesystem::path& recordings, bool share_meetings,
                                     bool dictations, const std::optional<std::string>& slack_url) {
  // The upload's book rewrites the same record under this lock. Without it, the save below could
  // write back a `sent` list that lacks an item booked in between.
  std::lock_guard lock(membership.lock());
  std::optional<Device> device = read_archive_settings(membership);
  if (!device) return std::unexpected(std::string(kNoMembershipText));

  std::optional<std::string> slack;
  if (slack_url) {
    slack = std::string(base::trim_white_space(*slack_url));
    if (!slack->empty() && !meetings::is_slack_webhook_url(*slack))
      return std::unexpected(kSlackAddressText);
  }

  // Only the step from off to on marks the existing dictations. If they were on already, an unsent
  // dictation is still waiting for its upload, and marking it would drop it.
  if (dictations && !device->dictations) {
    for (const auto& [folder, meta] : audio::list_recordings(recordings)) {
      if (meta.kind == records::RecordingKind::Meeting) continue;
      // Switching off and on again meets ids that are already listed; the search keeps each of
      // them from being added twice.
      if (std::ranges::find(device->sent, meta.id) == device->sent.end())
        device->sent.push_back(meta.id);
    }
  }
  device->shareMeetings = share_meetings;
  device->dictations = dictations;
  if (slack) device->slackUrl = std::move(*slack);
  return save_team_record(membership, *device);
}

void archive_forget(const store::SecretEntry& membership) {
  // The deletion waits for a read-modify-write in progress, whose save would otherwise bring the
  // record back.
  std::lock_guard lock(membership.lock());
  store::delete_secret_entry(membership.provider(), membership.name());
}

}  // namespace palvorin::archive
