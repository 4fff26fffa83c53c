// The voices of a meeting. The service names the voices of each transcribed
// part on its own; here they get stable labels ("Sprecher 1", "Sprecher 2",
// …) across the parts, the label of the person at this computer's microphone
// is found from the recorded levels, and the names the user gives to labels
// (names.json beside the recording) are put into texts.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictation/meeting_job.hpp"
#include "records/meta.hpp"
#include "records/replies.hpp"

namespace palvorin::meetings {

// Label → the name the user gave it, ordered by label.
using SpeakerNames = std::map<std::string, std::string>;

using dictation::LevelPair;

inline constexpr std::string_view kLabelPrefix = "Sprecher ";
inline constexpr char kNamesFile[] = "names.json";

// The new transcript lines of one part, in segment order, with the meeting's
// labels. `offset` is where the part's audio starts in the recording,
// `overlap` how many seconds at its start the previous part already covered.
// Counts `meta.speakers` up for new labels and replaces `meta.lastSpeakers`;
// the caller appends the lines.
std::vector<records::Line> merge_part_transcript(records::Meta& meta,
                                                 const std::vector<records::Seg>& segments,
                                                 double offset, double overlap);

// The value at round(fraction × (n − 1)) of the sorted levels; −100 for none.
float level_percentile(std::vector<float> levels, double fraction);

// The one label whose lines are mostly heard louder on the microphone than
// in the computer's sound; none when no label or more than one qualifies, or
// when the computer's sound was too rarely audible to judge.
std::optional<std::string> speaker_mic_shares(const std::vector<records::Line>& lines,
                                              const std::vector<LevelPair>& levels);

// names.json of the recording folder; empty when it is missing or is not a
// JSON object of strings.
SpeakerNames speaker_names(const std::filesystem::path& folder);

// The given name, else "Ich" for the microphone's label, else the label.
std::string speaker_display_name(std::string_view label, const std::optional<std::string>& me,
                                 const SpeakerNames& names);

// The text with every label ("Sprecher " and its digits) replaced by its
// display name.
std::string replace_speaker_labels(std::string_view text, const std::optional<std::string>& me,
                                   const SpeakerNames& names);

// A name as the user typed it, made fit to store: words joined by single
// blanks, control characters dropped, at most 40 characters.
std::string clean_speaker_name(std::string_view name);

// Gives `label` of the recording in `folder` the cleaned `name` (an empty one
// removes it) and rewrites names.json. Fails with the user's text when the
// recording has no readable meta.json, the label is not in its transcript,
// or names.json cannot be written.
std::expected<void, std::string> rename_speaker(const std::filesystem::path& folder,
                                                std::string_view label, std::string_view name);

}  // namespace palvorin::meetings
