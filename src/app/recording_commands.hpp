// The commands on the history and on single recordings of the main window:
// clearing the history, deleting a recording, and keeping its audio as a WAV
// file in the Downloads folder. Recording ids come from the page and reach
// the disk only through the recordings folder's lookup.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace palvorin::app {

inline constexpr std::string_view kNotDeletedText = "Konnte nicht löschen.";
inline constexpr std::string_view kMeetingStillRunsText = "Das Meeting läuft noch.";
inline constexpr std::string_view kBeingProcessedText = "Wird gerade verarbeitet. Gleich nochmal.";
inline constexpr std::string_view kAudioUnreadableText = "Aufnahme ließ sich nicht lesen.";
inline constexpr std::string_view kEmptyRecordingText = "Die Aufnahme ist leer.";
inline constexpr std::string_view kNoDownloadsText = "Downloads-Ordner fehlt.";

// Deletes history.json of the data folder; a missing file is no failure.
std::expected<void, std::string> clear_history_body(const std::filesystem::path& data);

// Deletes recording `id` under `recordings` with all its files, unless it is
// the running meeting or a pass works on it.
std::expected<void, std::string> delete_recording_body(core::Core& core,
                                                       const std::filesystem::path& recordings,
                                                       std::string_view id);

// "Orlenta Aufnahme 06.03.2025 1a2b.wav": the UTC day of `created_at` and the
// id's last four characters.
std::string kept_audio_name(std::uint64_t created_at, std::string_view id);

// Writes all segments of recording `id` as one WAV file into `downloads`
// (none: the user has no Downloads folder), replacing a file of the same
// name, and asks `reveal` to show it (its failure is ignored). Gives the
// file's name.
std::expected<std::string, std::string> keep_audio_body(
    const std::filesystem::path& recordings, std::string_view id,
    const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& reveal);

}  // namespace palvorin::app
