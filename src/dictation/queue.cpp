/*
 * Carries a saved recording through its remaining work with the service and records the result in
 * its meta.json. run_queue_passes repeats queue_step while a step reports More; queue_step loads
 * the Meta, runs the dictation or meeting step on it in memory, lets keep_books set the retry data
 * and writes the file. If that write fails, the attempts and the next time go to the held-back
 * schedule, which the next queue_step consults before doing anything.
 */
#include "dictation/queue.hpp"

#include <algorithm>
#include <array>

#include "audio/wav.hpp"
#include "dictation/meeting_job.hpp"
#include "records/meta.hpp"

namespace palvorin::dictation {

namespace {

using service::ApiErrorKind;
using service::run_blocking;
using service::CancelFlag;
namespace fs = std::filesystem;

// Waits in milliseconds by number of failures: 5 s, 15 s, 1 min, 5 min, then 15 min for the fifth
// and later ones.
constexpr std::array<std::uint64_t, 5> kShortSchedule = {5000, 15000, 60000, 300000, 900000};
constexpr std::uint64_t kHourLater = 3600000;

// The dictation's one step: all listed segments to the service at once.
service::Task<QueueOutcome> dictation_step(const fs::path& folder, records::Meta& meta, const QueuePass& pass) {
  auto reading = run_blocking(pass.blocking,
                              [&](CancelFlag&) { return audio::upload_whole_recording(folder); });
  auto audio = co_await std::move(reading);
  if (!audio) co_return std::unexpected(queue_error(audio.error()));

  // meta changes only after a successful answer, so a failed attempt leaves the context and the
  // state in place for the next one.
  auto text = co_await pass.server.dictate(std::move(*audio), meta);
  if (!text) co_return std::unexpected(queue_error(text.error()));
  meta.text = std::move(text->text);
  meta.original = std::move(text->original);
  // The collected context, selected text included, is not kept once the
  // text is there.
  meta.context.reset();
  meta.state = records::RecordingState::Done;
  co_return QueueProgress::Completed;
}

// The step's outcome in the recording's books. A failure counts on the
// attempts already made, as meta.json or, when it could not be written, the
// held-back schedule remembers them.
void keep_books(records::Meta& meta, const QueueOutcome& outcome, std::uint64_t now, std::uint32_t attempts) {
  if (outcome) {
    meta.attempts = 0;
    meta.error.reset();
    meta.nextTry = 0;
    meta.failed = false;
    return;
  }
  meta.attempts = attempts + 1;
  meta.error = queue_refusal_text(outcome.error());
  // A rejection is final for the queue: queue_step returns early for a recording marked failed, so
  // the nextTry set below does not bring it back.
  meta.failed = outcome.error().kind == ApiErrorKind::Rejected;
  meta.nextTry = now + retry_delay(outcome.error().kind, meta.attempts);
}

}  // namespace

QueueError queue_error(const service::ApiError& e) { return QueueError{e.kind, e.text()}; }

std::uint64_t retry_delay(ApiErrorKind kind, std::uint32_t attempts) {
  if (kind == ApiErrorKind::Unsupported || kind == ApiErrorKind::Relogin) return kHourLater;
  // The check for 0 keeps attempts - 1 from wrapping to a huge value. Three failures give position
  // 2, a wait of 60 s, and anything above five stays at position 4.
  const std::uint32_t position = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 4);
  return kShortSchedule[position];
}

std::string queue_refusal_text(const QueueError& e) {
  switch (e.kind) {
    case ApiErrorKind::Temporary:
      return e.message + " Wird nachgeholt.";
    case ApiErrorKind::Unsupported:
      return "Der Server kann das noch nicht. Wird nachgeholt.";
    case ApiErrorKind::Relogin:
      return std::string(service::kReloginNeeded) + " Danach wird es nachgeholt.";
    case ApiErrorKind::Rejected:
      return "Der Server nimmt diese Aufnahme nicht an: " + e.message + " Die Aufnahme bleibt gespeichert.";
  }
  return e.message;
}

// The range is half-open, so equal bounds give 0; due_part relies on this for the overlap of a
// first part.
double sum_in_index_range(std::span<const audio::SegmentEntry> entries, std::uint32_t from, std::uint32_t to) {
  double sum = 0;
  for (const auto& e : entries)
    if (e.index >= from && e.index < to) sum += e.seconds;
  return sum;
}

// The folder and the pass are taken by value because the coroutine keeps using them after its
// first suspension, when a caller's temporaries may be gone.
service::Task<QueueOutcome> queue_step(fs::path folder, QueuePass pass) {
  auto reading = run_blocking(pass.blocking, [&](CancelFlag&) -> std::optional<records::Meta> {
    if (audio::is_discarded(folder)) return std::nullopt;
    return records::read_meta(folder);
  });
  std::optional<records::Meta> meta = co_await std::move(reading);
  // Covers both a discarded recording and a meta.json that could not be read.
  if (!meta) co_return QueueProgress::Nothing;
  if (meta->state == records::RecordingState::Done) co_return QueueProgress::Completed;
  if (meta->failed) co_return QueueProgress::Nothing;
  if (meta->kind == records::RecordingKind::Meeting && !pass.meetings)
    co_return QueueProgress::Nothing;

  std::uint32_t attempts = meta->attempts;
  if (pass.held_back) {
    if (auto hold = pass.held_back->find(meta->id)) {
      if (hold->next_try > pass.now) co_return QueueProgress::Nothing;
      // After a failed write the file's count lags behind. With 2 in the file and 3 held back,
      // another failure counts as the fourth.
      attempts = std::max(attempts, hold->attempts);
    }
  }

  QueueOutcome outcome = QueueProgress::Nothing;
  if (meta->kind == records::RecordingKind::Meeting) {
    outcome = co_await meeting_step(folder, *meta, pass);
  } else if (!meta->state || meta->state == records::RecordingState::Pending) {
    outcome = co_await dictation_step(folder, *meta, pass);
  }

  // The books are written after failures too, which also saves a meeting's move from Recording to
  // Pending.
  keep_books(*meta, outcome, pass.now, attempts);
  auto writing = run_blocking(pass.blocking, [&](CancelFlag&) { return records::write_meta(folder, *meta); });
  if (!(co_await std::move(writing))) {
    // The results of the step exist only in memory here and are lost, so even a successful step is
    // reported as a temporary failure and repeated from the old meta.json.
    QueueOutcome unsaved = std::unexpected(QueueError{ApiErrorKind::Temporary, std::string(kCouldNotSave)});
    if (pass.held_back) {
      // Counts from the same attempts as the call above, so a pass in which both the step and the
      // write fail adds one attempt, not two.
      keep_books(*meta, unsaved, pass.now, attempts);
      pass.held_back->hold(meta->id, {meta->attempts, meta->nextTry});
    }
    co_return unsaved;
  }
  // The file is up to date again, so the held-back entry must go; otherwise its old time would
  // keep delaying the recording.
  if (pass.held_back) pass.held_back->release(meta->id);
  co_return outcome;
}

service::Task<QueueOutcome> run_queue_passes(fs::path folder, ServerMaker make_server,
                                             const store::Clock& clock,
                                             asio::any_io_executor blocking,
                                             core::HeldBack* held_back,
                                             const MeetingTranscripts* meetings) {
  while (true) {
    const std::unique_ptr<service::Server> server = make_server();
    QueueOutcome outcome = co_await queue_step(
        folder, QueuePass{*server, clock.now_millis(), blocking, held_back, meetings});
    // More comes only from a transcribed meeting part, and each such part advances transcribed by
    // at least one segment, so the loop does not repeat the same work. The server and the time are
    // obtained afresh for each pass.
    if (!outcome || *outcome != QueueProgress::More) co_return outcome;
  }
}

}  // namespace palvorin::dictation
