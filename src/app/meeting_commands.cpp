/*
 * Answers requests about meetings: renaming a speaker, listing, viewing, exporting and choosing
 * the consent notice. The bodies that take an id first turn it into a folder with
 * audio::recording_dir and hand its error back unchanged, so no later step runs for an id it
 * refuses. The meeting view also reads the shared team settings cache and may start its refresh,
 * while renaming signals the worker through core.work_notify.
 */
#include "app/meeting_commands.hpp"

#include "account/account.hpp"
#include "archive/device.hpp"
#include "archive/joining.hpp"
#include "audio/segments.hpp"
#include "core/team_settings.hpp"
#include "meetings/call_detection.hpp"
#include "meetings/meeting_view.hpp"
#include "meetings/protocol_texts.hpp"
#include "meetings/share.hpp"
#include "meetings/speakers.hpp"
#include "store/install.hpp"

namespace palvorin::app {

std::expected<void, std::string> rename_speaker_body(core::Core& core,
                                                     const std::filesystem::path& recordings,
                                                     std::string_view id, std::string_view label,
                                                     std::string_view name) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  // The names in the folder change first; if that fails, the recording is not marked for resending
  // and the worker is not woken.
  if (auto renamed = meetings::rename_speaker(*folder, label, name); !renamed) return renamed;
  // The archive's copy carries the names, so it is sent again; a failure
  // here leaves only the copy behind.
  (void)archive::mark_for_resend(archive::app_archive_access(core).membership, id);
  // Comes after the mark, so a worker that wakes at once can find it; it runs even when marking
  // failed, because that result is dropped.
  core.work_notify->notify();
  return {};
}

std::string list_meetings_body(const std::filesystem::path& recordings) {
  return meetings::meeting_list_json(meetings::list_meetings(recordings));
}

std::expected<std::string, std::string> get_meeting_body(const account::AccountApp& app,
                                                         const std::filesystem::path& recordings,
                                                         std::string_view id) {
  core::Core& core = app.core;
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  const auto meta = records::read_meta(*folder);
  if (!meta) return std::unexpected(std::string(audio::kNoSuchRecording));

  meetings::MeetingViewInputs inputs;
  // One clock reading serves the freshness test, the refresh and the view, so all three agree on
  // the time.
  inputs.now = core.clock.now_millis();
  const auto cached = core.team_share_cache.copy();
  // A stale setting still goes into this view while a refresh is started; with nothing cached, the
  // setting stays empty and no suggestions are worked out.
  if (cached) inputs.setting = cached->setting;
  if (!cached || !core::team_share_fresh(*cached, inputs.now))
    account::spawn_team_refresh(app, inputs.setting, inputs.now);

  inputs.calendar_email = meetings::own_calendar_email(core);
  inputs.share = meetings::load_shares(*folder);
  if (inputs.setting) {
    // Ends up with none, one or two addresses, depending on the sign-in and the calendar.
    std::vector<std::string> own;
    if (auto signed_in = meetings::signed_in_email(core)) own.push_back(std::move(*signed_in));
    if (inputs.calendar_email) own.push_back(*inputs.calendar_email);
    inputs.share_suggestions = meetings::protocol_recipients(
        *meta, inputs.share ? &*inputs.share : nullptr, *inputs.setting, own);
  }
  return meetings::meeting_view_json(meetings::meeting_view(*folder, *meta, inputs));
}

std::expected<std::string, std::string> export_meeting_body(
    const std::filesystem::path& recordings, std::string_view id,
    const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& show) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  return meetings::export_meeting(*folder, downloads, show);
}

std::string_view recording_notice_body(core::Core& core) {
  return meetings::recording_notice_text(
      archive::read_archive_settings(archive::app_archive_access(core).membership).has_value());
}

}  // namespace palvorin::app
