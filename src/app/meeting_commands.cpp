#include "app/meeting_commands.hpp"

#include "archive/device.hpp"
#include "archive/joining.hpp"
#include "audio/segments.hpp"
#include "meetings/call_detection.hpp"
#include "meetings/protocol_texts.hpp"
#include "meetings/speakers.hpp"

namespace palvorin::app {

std::expected<void, std::string> rename_speaker_body(core::Core& core,
                                                     const std::filesystem::path& recordings,
                                                     std::string_view id, std::string_view label,
                                                     std::string_view name) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  if (auto renamed = meetings::rename_speaker(*folder, label, name); !renamed) return renamed;
  // The archive's copy carries the names, so it is sent again; a failure
  // here leaves only the copy behind.
  (void)archive::mark_for_resend(archive::app_archive_access(core).membership, id);
  core.work_notify->notify();
  return {};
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
