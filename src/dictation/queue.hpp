// The queue of recordings waiting for the service. A recording is a folder
// with its meta.json; one pass over the folder (`queue_step`) does the next
// piece of work the recording needs, keeps the outcome with its retry
// bookkeeping in meta.json and returns it. What fails stays on disk and is
// offered again by its schedule.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "audio/segments.hpp"
#include "core/held_back.hpp"
#include "service/errors.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {

// What a successful pass did: nothing (no work was due), more (a meeting
// step was done and another may follow at once), completed (the recording is
// done).
enum class QueueProgress { Nothing, More, Completed };

struct QueueError {
  service::ApiErrorKind kind;
  std::string message;  // the technical text; the user's text is in meta.json
  bool operator==(const QueueError&) const = default;
};

using QueueOutcome = std::expected<QueueProgress, QueueError>;

// The message of a meta.json that could not be written.
inline constexpr std::string_view kCouldNotSave = "Konnte nicht speichern.";

QueueError queue_error(const service::ApiError& e);

// The wait before the next automatic try after a failure of `kind` that made
// `attempts` failures in a row.
std::uint64_t retry_delay(service::ApiErrorKind kind, std::uint32_t attempts);

// The user's text of a failure, which also says whether it will be retried.
std::string queue_refusal_text(const QueueError& e);

// The seconds of the entries whose index lies in [from, to).
double sum_in_index_range(std::span<const audio::SegmentEntry> entries, std::uint32_t from, std::uint32_t to);

// What one pass needs besides the folder: the service, the pass's time, the
// pool for the file work, and where unwritable schedules are kept (none: the
// caller does not retry).
class MeetingTranscripts;

struct QueuePass {
  const service::Server& server;
  std::uint64_t now = 0;
  asio::any_io_executor blocking;
  core::HeldBack* held_back = nullptr;
  // The meetings side of a meeting's steps; none where only dictations are
  // processed (a meeting then waits for a pass that has it).
  const MeetingTranscripts* meetings = nullptr;
};

// One pass over a recording folder. Never writes meta.json of a discarded,
// unreadable, done or failed recording.
service::Task<QueueOutcome> queue_step(std::filesystem::path folder, QueuePass pass);

// Passes over the folder, each with a new service object and a new time, as
// long as they report more; the last pass's outcome.
using ServerMaker = std::function<std::unique_ptr<service::Server>()>;
service::Task<QueueOutcome> run_queue_passes(std::filesystem::path folder, ServerMaker make_server,
                                             const store::Clock& clock,
                                             asio::any_io_executor blocking,
                                             core::HeldBack* held_back,
                                             const MeetingTranscripts* meetings);

}  // namespace palvorin::dictation
