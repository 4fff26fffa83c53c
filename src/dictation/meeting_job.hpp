// The meeting's share of a queue pass: the "ended" marker, the transcription
// of the segment files in parts of at most ten new ones (each part repeating
// the previous part's last segment), and the protocol once every segment is
// transcribed and the meeting has ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/queue.hpp"
#include "records/meta.hpp"
#include "records/replies.hpp"

namespace palvorin::dictation {

inline constexpr std::uint32_t kSegmentsPerPart = 10;

// One pair per 0.1 s of the recording: microphone level and computer-sound
// level in dB.
using LevelPair = std::pair<float, float>;

// What a meeting's steps and its export need of the meetings side, which
// implements it: how a transcribed part's voices join the meeting's
// transcript, who sits at this computer's microphone, the dialogue sent for
// the protocol, and the finished meeting as a Markdown document.
class MeetingTranscripts {
 public:
  virtual ~MeetingTranscripts() = default;
  // The part's new lines; keeps the speaker bookkeeping in `meta`.
  virtual std::vector<records::Line> merge_part(records::Meta& meta,
                                                const std::vector<records::Seg>& segments,
                                                double offset, double overlap) const = 0;
  virtual std::optional<std::string> microphone_speaker(
      const std::vector<records::Line>& lines, const std::vector<LevelPair>& levels) const = 0;
  virtual std::string dialogue(const records::Meta& meta) const = 0;
  // With the names given to the speakers in `folder`.
  virtual std::string markdown(const std::filesystem::path& folder,
                               const records::Meta& meta) const = 0;
};

// The end time the meeting run wrote into the folder's "ended": a decimal
// number with white space around it and an optional "+"; none when the
// marker is missing or holds no such number.
std::optional<std::uint64_t> read_ended_marker(const std::filesystem::path& folder);

// levels.bin of the folder as level pairs: each byte minus 100, microphone
// first; empty when the file is missing or unreadable, an odd last byte left
// out.
std::vector<LevelPair> read_levels(const std::filesystem::path& folder);

// The segments one part sends and where it stands in the meeting.
struct MeetingPart {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  double overlap = 0;  // seconds the previous part already covered
  double offset = 0;   // seconds of the meeting before the part
  std::uint32_t batch = 0;
};

// The part due for a meeting whose first untranscribed segment is
// `transcribed`, given the listed segments; none when no part is due.
std::optional<MeetingPart> due_part(std::span<const audio::SegmentEntry> entries, std::uint32_t transcribed,
                                    bool ended);

// Changes `meta` in memory; the queue keeps the books and writes meta.json.
service::Task<QueueOutcome> meeting_step(const std::filesystem::path& folder, records::Meta& meta,
                                         const QueuePass& pass);

}  // namespace palvorin::dictation
