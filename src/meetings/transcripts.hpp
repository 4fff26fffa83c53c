// The meetings side of a meeting's queue steps and of its export: the
// speakers' bookkeeping and the protocol texts, as the dictation's queue and
// the file mode reach them.
#pragma once

#include "dictation/meeting_job.hpp"

namespace palvorin::meetings {

class SpeakerTranscripts final : public dictation::MeetingTranscripts {
 public:
  std::vector<records::Line> merge_part(records::Meta& meta,
                                        const std::vector<records::Seg>& segments, double offset,
                                        double overlap) const override;
  std::optional<std::string> microphone_speaker(
      const std::vector<records::Line>& lines,
      const std::vector<dictation::LevelPair>& levels) const override;
  std::string dialogue(const records::Meta& meta) const override;
  std::string markdown(const std::filesystem::path& folder,
                       const records::Meta& meta) const override;
};

}  // namespace palvorin::meetings
