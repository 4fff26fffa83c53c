// The meeting's share of a queue pass: the "ended" marker, the transcription
// of the segment files in parts of at most ten new ones (each part repeating
// the previous part's last segment), and the protocol once every segment is
// transcribed and the meeting has ended.
#pragma once

#include <filesystem>
#include <vector>

#include "meetings/queue.hpp"
#include "meetings/speakers.hpp"
#include "records/meta.hpp"

namespace palvorin::meetings {

inline constexpr std::uint32_t kSegmentsPerPart = 10;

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

}  // namespace palvorin::meetings
