/*
 * Passes each request of the dictation queue or the export on to the free functions for speakers
 * and protocol texts; the class has no data of its own, so one object can serve any number of
 * meetings.
 */
#include "meetings/transcripts.hpp"

#include "meetings/protocol_texts.hpp"
#include "meetings/speakers.hpp"
#include "store/clock.hpp"

namespace palvorin::meetings {

std::vector<records::Line> SpeakerTranscripts::merge_part(records::Meta& meta,
                                                          const std::vector<records::Seg>& segments,
                                                          double offset, double overlap) const {
  return merge_part_transcript(meta, segments, offset, overlap);
}

std::optional<std::string> SpeakerTranscripts::microphone_speaker(
    const std::vector<records::Line>& lines,
    const std::vector<dictation::LevelPair>& levels) const {
  return speaker_mic_shares(lines, levels);
}

std::string SpeakerTranscripts::dialogue(const records::Meta& meta) const {
  return dialogue_text(meta);
}

std::string SpeakerTranscripts::markdown(const std::filesystem::path& folder,
                                         const records::Meta& meta) const {
  // The names are read from the folder at each export, so a later rename shows in the next one.
  return markdown_export(meta, speaker_names(folder), store::format_date(meta.createdAt));
}

}  // namespace palvorin::meetings
