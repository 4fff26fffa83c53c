// A finished meeting's protocol written again with another template: the
// stored transcript goes once more to the service, the new protocol replaces
// the old one in meta.json, and the team archive is asked for a new copy.
// Transcript, labels and names stay as they are.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

inline constexpr std::string_view kNoTranscriptText =
    "Für dieses Meeting gibt es noch kein Transkript.";
inline constexpr std::string_view kBusyText = "Wird gerade verarbeitet. Gleich nochmal.";
inline constexpr std::string_view kNotSavedText = "Konnte nicht speichern.";

// Asks the team archive to upload a recording again; succeeds also when
// there was nothing to mark.
using MarkForResend = std::function<std::expected<void, std::string>(std::string_view id)>;

// Rewrites the protocol of recording `id` under `recordings` with
// `template_id`. Holds the recording's processing mark while the service
// works; on success asks for the archive's new copy and, when that worked,
// wakes the worker. Fails with the user's text; meta.json is then unchanged.
service::Task<std::expected<void, std::string>> rewrite_protocol(core::Core& core,
                                                                 std::filesystem::path recordings,
                                                                 std::string id,
                                                                 std::string template_id,
                                                                 MarkForResend mark_for_resend);

}  // namespace palvorin::meetings
