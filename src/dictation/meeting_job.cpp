/*
 * Moves one meeting recording forward by a single step per call: it sends the next due part for
 * transcription, or asks for the summary once the meeting has ended and no part is left.
 * meeting_step gathers the folder's state on the blocking executor, lets due_part choose the
 * segment range and merges the reply into the caller's Meta. Failed uploads and transcriptions
 * return before meta.transcribed advances, so the next call starts at the same segment.
 */
#include "dictation/meeting_job.hpp"

#include <charconv>

#include "audio/wav.hpp"
#include "base/text.hpp"
#include "store/read_file.hpp"

namespace palvorin::dictation {

namespace {

namespace fs = std::filesystem;
using service::CancelFlag;
using service::run_blocking;

constexpr int kLevelBias = 100;

struct FolderState {
  bool has_ended_marker = false;
  std::optional<std::uint64_t> ended_at;
  std::vector<audio::SegmentEntry> entries;
  bool listed = true;  // no finished segment is missing from the list
};

}  // namespace

std::optional<std::uint64_t> read_ended_marker(const fs::path& folder) {
  const auto text = store::read_whole_file(folder / "ended");
  if (!text) return std::nullopt;
  std::string_view digits = base::trim_white_space(*text);
  // from_chars accepts no leading plus, so one is removed here. A second sign, trailing text as in
  // 12a, or a number beyond 64 bits gives none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<LevelPair> read_levels(const fs::path& folder) {
  const auto bytes = store::read_whole_file(folder / "levels.bin");
  std::vector<LevelPair> levels;
  if (!bytes) return levels;
  levels.reserve(bytes->size() / 2);
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // The cast keeps bytes from 128 up positive where char is signed: byte 40 becomes -60 dB and
    // byte 130 becomes 30 dB.
    const auto mic = static_cast<unsigned char>((*bytes)[i]);
    const auto computer = static_cast<unsigned char>((*bytes)[i + 1]);
    levels.emplace_back(static_cast<float>(mic - kLevelBias), static_cast<float>(computer - kLevelBias));
  }
  return levels;
}

std::optional<MeetingPart> due_part(std::span<const audio::SegmentEntry> entries, std::uint32_t transcribed,
                                    bool ended) {
  const std::uint32_t v = transcribed;
  // The entries must be in index order, because the last one gives u, one past the highest listed
  // index. The 64-bit sums keep v + 10 from wrapping.
  const std::uint64_t u = entries.empty() ? 0 : std::uint64_t{entries.back().index} + 1;
  if (!(v < u && (u >= std::uint64_t{v} + kSegmentsPerPart || ended))) return std::nullopt;
  // With v = 10 and u = 20 the part covers segments 9 to 19: overlap is the length of segment 9,
  // offset the length of 0 to 8, and batch is 1. With u = 15 nothing is due until the meeting has
  // ended, and then the part stops after segment 14. The first part repeats nothing, so its
  // overlap and offset are 0.
  MeetingPart part;
  part.start = v == 0 ? 0 : v - 1;
  part.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(u, std::uint64_t{v} + kSegmentsPerPart));
  part.overlap = sum_in_index_range(entries, part.start, v);
  part.offset = sum_in_index_range(entries, 0, part.start);
  part.batch = v / kSegmentsPerPart;
  return part;
}

service::Task<QueueOutcome> meeting_step(const fs::path& folder, records::Meta& meta, const QueuePass& pass) {
  auto looking = run_blocking(pass.blocking, [&](CancelFlag&) {
    FolderState state;
    if (meta.state == records::RecordingState::Recording) {
      std::error_code ec;
      // The marker is checked before the segments are read. In the other order a last segment
      // could finish in between, and the meeting would count as ended without it.
      state.has_ended_marker = fs::exists(folder / "ended", ec);
      if (state.has_ended_marker) state.ended_at = read_ended_marker(folder);
    }
    audio::load_event_json(folder, meta);
    // Once the capture has ended nobody else writes segments.txt: a finished
    // segment whose line is missing is listed before the last parts go out.
    if (meta.state != records::RecordingState::Recording || state.has_ended_marker)
      state.listed = audio::list_unlisted_segments(folder).has_value();
    state.entries = audio::read_segments(folder);
    return state;
  });
  const FolderState state = co_await std::move(looking);
  if (!state.listed)
    co_return std::unexpected(queue_error(
        service::ApiError::temporary(base::swiss_spelling(audio::kUnreadableRecording))));
  // The state leaves Recording only once the listing has succeeded; after a failure above, the
  // next call looks for the marker again. An end time that cannot be read becomes the time of this
  // pass.
  if (state.has_ended_marker) {
    meta.state = records::RecordingState::Pending;
    meta.endedAt = state.ended_at.value_or(pass.now);
  }
  const bool ended = meta.state != records::RecordingState::Recording;

  if (const auto part = due_part(state.entries, meta.transcribed, ended)) {
    auto reading =
        run_blocking(pass.blocking, [&](CancelFlag&) { return audio::upload_wav(folder, part->start, part->end); });
    auto audio = co_await std::move(reading);
    if (!audio) co_return std::unexpected(queue_error(audio.error()));

    service::TranscribePart request;
    request.recording_id = meta.id;
    request.language = meta.language;
    request.words = meta.words;
    request.domains = meta.domains;
    request.overlap_seconds = part->overlap;
    request.node = meta.node;
    request.part = part->batch;
    auto segments = co_await pass.server.transcribe_meeting_part(std::move(*audio), request);
    if (!segments) co_return std::unexpected(queue_error(segments.error()));

    // merge_part runs while meta.lines still holds only the earlier parts; its result is appended
    // afterwards.
    auto lines = pass.meetings->merge_part(meta, *segments, part->offset, part->overlap);
    meta.lines.insert(meta.lines.end(), std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.end()));
    meta.transcribed = part->end;
    auto levels = co_await run_blocking(pass.blocking, [&](CancelFlag&) { return read_levels(folder); });
    // Worked out anew from all lines so far, so a later part can change who counts as the
    // microphone's speaker.
    meta.me = pass.meetings->microphone_speaker(meta.lines, levels);
    co_return QueueProgress::More;
  }

  if (!ended) co_return QueueProgress::Nothing;
  // An existing summary is not requested twice, and a meeting without lines has nothing to
  // summarize.
  if (meta.summary || meta.lines.empty()) {
    meta.state = records::RecordingState::Done;
    co_return QueueProgress::Completed;
  }
  std::optional<std::string> template_id = meta.template_ ? meta.template_ : pass.server.protocol_template();
  auto summary = co_await pass.server.summarize_meeting(
      pass.meetings->dialogue(meta), meta.language, meta.id, meta.node, template_id);
  if (!summary) co_return std::unexpected(queue_error(summary.error()));
  // This has to come before the next line, which moves the summary away. When the reply names no
  // template, the requested one is kept.
  meta.template_ = summary->template_.empty() ? std::move(template_id) : summary->template_;
  meta.summary = std::move(*summary);
  meta.state = records::RecordingState::Done;
  co_return QueueProgress::Completed;
}

}  // namespace palvorin::dictation
