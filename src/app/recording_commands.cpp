/*
 * Deletes the history file or a recording and exports a recording's audio as a WAV file. Deleting
 * a recording first consults two pieces of shared state in the core, the running meeting and the
 * set of ids being processed, and refuses if either claims it. The export streams segments into a
 * store::StreamedFile, completes the header last and commits before the file is shown. Failures
 * come back as texts for the user.
 */
#include "app/recording_commands.hpp"

#include "audio/pcm.hpp"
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
  // The status is that of the entry itself, not of a link's target, so a dangling link still goes
  // on to be removed.
  if (ec) return {};
  // remove gives false without an error when the file has vanished since the check; that counts as
  // cleared.
  if (!std::filesystem::remove(file, ec) && ec) return refused(kNotDeletedText);
  return {};
}

std::expected<void, std::string> delete_recording_body(core::Core& core,
                                                       const std::filesystem::path& recordings,
                                                       std::string_view id) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  // Both paths are normalised as text, so "rec/./a" and "rec/a" are recognised as the same folder
  // without touching the disk.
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
  // An id of "abcdef" gives "cdef", while one of four characters or fewer is used whole. The tail
  // tells apart recordings made on the same date.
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
  const std::string name = kept_audio_name(meta->createdAt, id);
  const auto file = downloads ? std::optional(*downloads / name) : std::nullopt;

  // A long meeting's audio goes to the file segment by segment; the header,
  // which names the length, is filled in at the end. Without a file to write
  // the segments are still read, since an unreadable or empty recording is
  // the answer that counts first.
  std::optional<store::StreamedFile> out;
  bool write_failed = false;
  if (file) {
    auto opened = store::StreamedFile::open(*file);
    if (opened)
      out.emplace(std::move(*opened));
    else
      write_failed = true;
  }
  // Reserves the header's bytes, so the samples start at their final offset and write_at can later
  // fill the gap without moving them.
  if (out && !out->append(std::string(audio::kWavHeaderBytes, '\0'))) write_failed = true;
  std::uint64_t samples = 0;
  std::string pcm;
  const auto read = audio::stream_segments_audio(
      *folder, 0, 4294967295U,
      [&](std::span<const float> mono) -> std::expected<void, std::string> {
        samples += mono.size();
        // After a write failure the segments are still read and counted but no longer written;
        // returning an error here would make the recording look unreadable.
        if (!out || write_failed) return {};
        pcm.clear();
        audio::append_pcm16(pcm, mono);
        if (!out->append(pcm)) write_failed = true;
        return {};
      });
  if (!read) return refused(base::swiss_spelling(kAudioUnreadableText));
  // The order of these answers matters: unreadable, empty, no Downloads folder, then failed write.
  // An empty recording is therefore reported as empty even if the file could not be opened.
  if (samples == 0) return refused(kEmptyRecordingText);
  if (!file) return refused(kNoDownloadsText);
  if (write_failed) return refused(store::kSaveFailedText);
  // From here `out` surely holds a file: there was a path, and a failed open would have set
  // write_failed. The sample count is final only now, after the whole stream has been read.
  const auto header = audio::wav_header_16k(static_cast<std::uint32_t>(samples));
  if (!out->write_at(
          0, std::string_view(reinterpret_cast<const char*>(header.data()), header.size())) ||
      !out->commit())
    return refused(store::kSaveFailedText);
  // Reached only after the commit succeeded, so a file whose saving failed is not shown.
  reveal(*file);
  return name;
}

}  // namespace palvorin::app
