// The queue as the application drives it: one recording processed with the
// current settings, and the commands that make waiting recordings due again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "dictation/meeting_job.hpp"
#include "dictation/queue.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {

// Works the recording in `folder` until nothing more can be done at once,
// with the settings and the team's template of this moment. The caller has
// put the recording's id into the processing set and takes it out
// afterwards. Without `meetings` a meeting is left for a pass that has them.
service::Task<QueueOutcome> process_recording(core::Core& core, std::filesystem::path folder,
                                              const store::Clock& clock,
                                              const MeetingTranscripts* meetings);

// Makes every waiting recording under `recordings` due at once and wakes the
// worker. A recording that a pass is working on is left alone: rewriting its
// meta.json now would undo what the pass writes.
void retry_now_body(core::Core& core, const std::filesystem::path& recordings);

// Clears the retry state of one recording (a rejected one, usually) and
// wakes the worker; the error is the user's text. Leaves a recording alone
// that a pass is working on.
std::expected<void, std::string> retry_recording_body(core::Core& core,
                                                      const std::filesystem::path& recordings,
                                                      std::string_view id);

}  // namespace palvorin::dictation
