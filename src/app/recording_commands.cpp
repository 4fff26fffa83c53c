#include "app/recording_commands.hpp"

#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "base/text.hpp"
#include "records/meta.hpp"
#include "store/atomic_write.hpp"
#include "store/clock.hpp"
#include "store/settings.hpp"

namespace palvorin::app {

namespace {

std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> clear_history_body(const std::filesystem::path& data) {
  const auto file = data / "history.json";
  std::error_code ec;
  (void)std::filesystem::symlink_status(file, ec);
  if (ec) return {};
  if (!std::filesystem::remove(file, ec) && ec) return refused(kNotDeletedText);
  return {};
}

std::expected<void, std::string> delete_recording_body(core::Core& core,
                                                       const std::filesystem::path& recordings,
                                                       std::string_view id) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  const bool meeting_folder = core.app_state.with([&](core::AppState& s) {
    return s.running_meeting &&
           s.running_meeting->recording.folder.lexically_normal() == folder->lexically_normal();
  });
  if (meeting_folder) return refused(kMeetingStillRunsText);
  const bool processed = core.processing.with(
      [&](std::set<std::string>& ids) { return ids.contains(std::string(id)); });
  if (processed) return refused(kBeingProcessedText);
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  if (ec) return refused(kNotDeletedText);
  return {};
}

std::string kept_audio_name(std::uint64_t created_at, std::string_view id) {
  const std::string_view tail = id.size() > 4 ? id.substr(id.size() - 4) : id;
  return "Orlenta Aufnahme " + store::format_date(created_at) + " " + std::string(tail) + ".wav";
}

std::expected<std::string, std::string> keep_audio_body(
    const std::filesystem::path& recordings, std::string_view id,
    const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& reveal) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  const auto meta = records::read_meta(*folder);
  if (!meta) return refused(audio::kNoSuchRecording);
  const auto samples = audio::read_segments_audio(*folder, 0, 4294967295U);
  if (!samples) return refused(base::swiss_spelling(kAudioUnreadableText));
  if (samples->empty()) return refused(kEmptyRecordingText);
  if (!downloads) return refused(kNoDownloadsText);
  const std::string name = kept_audio_name(meta->createdAt, id);
  const auto file = *downloads / name;
  if (!store::write_file_atomically(file, audio::encode_wav_16k(*samples)))
    return refused(store::kSaveFailedText);
  reveal(file);
  return name;
}

}  // namespace palvorin::app
