// The texts built from a stored meeting: its title, the protocol with the
// speakers' names, the dialogue sent for a protocol, the Markdown document
// and the short plain text. They are made on demand from the Meta and the
// names, so a name given later reaches every text without changing the
// stored transcript or protocol. All of them are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "records/summary.hpp"

namespace palvorin::meetings {

// The first of the preferred title and the event's title that is not blank,
// trimmed; else "Meeting".
std::string meeting_title(const records::Meta& meta, const std::optional<std::string>& preferred);

// The protocol with every speaker label in its texts replaced by the display
// name (section titles, name hints and the template stay); none without one.
std::optional<records::Summary> apply_speaker_names(const records::Meta& meta, const SpeakerNames& names);

// The transcript as "Name: text" paragraphs, one per change of speaker; it
// names only "Ich" and the labels, never stored names.
std::string dialogue_text(const records::Meta& meta);

// The whole meeting as one Markdown document under its title and `date`.
std::string markdown_export(const records::Meta& meta, const SpeakerNames& names, std::string_view date);

// The text with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;", so
// that Slack shows it as it stands instead of reading mentions ("<!channel>")
// or links ("<https://…|label>") out of it.
std::string slack_escape(std::string_view text);

// Title, summary and to-dos of the protocol in Slack's markup, every text
// taken from the meeting escaped; empty without a protocol.
std::string meeting_plain_text(const records::Meta& meta, const SpeakerNames& names);

// A paragraph's time in the transcript: "m:ss", from an hour on "h:mm:ss".
std::string transcript_time(double start_seconds);

// "Orlenta Meeting 05.03.2025.md" for a meeting created on that UTC day.
std::string export_file_name(std::uint64_t created_at);

// Writes the Markdown document of the recording in `folder` into the
// `downloads` folder (none: the user has none) and gives the file's name.
// `show` is asked to show the written file; what it does is not looked at.
std::expected<std::string, std::string> export_meeting(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& show);

}  // namespace palvorin::meetings
