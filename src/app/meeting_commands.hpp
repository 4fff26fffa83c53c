// The bodies of the commands on one meeting: naming a speaker and saving the
// meeting as a Markdown document; and the consent notice read out before a
// call is recorded.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace palvorin::app {

// Names `label` of recording `id` under `recordings`, asks the team archive
// for a new upload of a recording it already has, and wakes the worker.
std::expected<void, std::string> rename_speaker_body(core::Core& core,
                                                     const std::filesystem::path& recordings,
                                                     std::string_view id, std::string_view label,
                                                     std::string_view name);

// Writes the Markdown document of recording `id` into `downloads` (none: the
// user has no Downloads folder), asks `show` to show it there, and gives the
// file's name.
std::expected<std::string, std::string> export_meeting_body(
    const std::filesystem::path& recordings, std::string_view id,
    const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& show);

// The consent notice for this computer: the team archive's when it is a
// member of one, else the local one. Reads the protected membership entry.
std::string_view recording_notice_body(core::Core& core);

}  // namespace palvorin::app
