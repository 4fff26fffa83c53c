// A recording's folder and the segment files its capture writes: numbered
// 16 kHz WAV files of at most 35 seconds, written under a temporary name,
// renamed when their header is final and then listed in segments.txt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/file_handle.hpp"
#include "records/meta.hpp"

namespace palvorin::audio {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoSuchRecording = "Gibt es nicht.";
inline constexpr std::uint64_t kMaxSegmentSamples = 560000;    // 35 s
inline constexpr std::uint64_t kQuietCutFromSamples = 480000;  // 30 s
inline constexpr std::uint64_t kFrameSamples = 1600;           // 0.1 s

// The creation time in ms, "-", and eight lower-case hexadecimal digits of
// the clock's sub-second nanoseconds XOR the process id.
std::string new_recording_id(std::uint64_t millis);

// Whether `id` can name a recording folder: not empty, and only ASCII
// letters, digits and "-", so that it never leaves the folder it is joined to
// (nor a request path).
bool is_recording_name(std::string_view id);

// The existing folder of recording `id` under `recordings`; "Gibt es nicht."
// for an id that is not a recording name, or has no folder.
std::expected<fs::path, std::string> recording_dir(const fs::path& recordings, std::string_view id);
// The same under the data folder's recordings folder.
std::expected<fs::path, std::string> recording_dir(std::string_view id);

// "seg-00003.wav", or "seg-00003.part.wav" while it is written.
std::string segment_file_name(std::uint32_t index, bool part = false);
// The index in a segment file's name "seg-<index>" or "seg-<index>.<rest>":
// an unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<std::uint32_t> segment_file_index(std::string_view name);
// Leftovers of an audio conversion ("*.m4a.tmp", "*.decoded.wav"), never a
// segment.
bool is_conversion_leftover(std::string_view name);

// One line of segments.txt.
struct SegmentEntry {
  std::uint32_t index = 0;
  double seconds = 0;
  bool operator==(const SegmentEntry&) const = default;
};

// The line's entry: an unsigned 32-bit index (a leading "+" allowed), one
// blank, a decimal number of seconds; nothing when it does not parse.
std::optional<SegmentEntry> split_segment_line(std::string_view line);
// The listed segments by index, the first line of each index only; empty
// when segments.txt is missing or unreadable.
std::vector<SegmentEntry> read_segments(const fs::path& folder);

struct SegmentWriter {
  FileHandle part_file;
  fs::path folder;
  std::vector<std::int16_t> pending;  // converted, not yet in the part file
  std::uint64_t segment_samples = 0;
  double frame_energy = 0;  // sum of squares of the current 0.1 s frame
  std::uint64_t frame_samples = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t voiced_frames = 0;  // frames of -42 dB or more
  std::uint32_t next_index = 0;     // the open segment's index, or the next one's
  float peak = 0;
};

// Creates the folder (with its parents) and continues the numbering after
// the highest listed segment, or after the highest segment file when one is
// not listed, so that no finished segment is ever written over.
std::expected<SegmentWriter, std::string> new_segment_writer(const fs::path& folder);

// Writes 16 kHz samples, cutting a segment at 35 s or at the first quiet
// 0.1 s frame from 30 s on; the indices of the segments finished meanwhile.
std::expected<std::vector<std::uint32_t>, std::string> write_part_samples(
    SegmentWriter& w, std::span<const float> samples);
// Appends `pending` to the open part file. After a failure `pending` keeps
// exactly the samples that did not reach the file.
std::expected<void, std::string> flush_segment_samples(SegmentWriter& w);
// Finishes the open segment; the index that was current when called.
std::expected<std::uint32_t, std::string> cut_segment(SegmentWriter& w);
// Appends the line of segment `index` holding `samples` samples to
// segments.txt, creating the file when missing. A last line left without its
// line feed (a torn write) is ended first, so the new line stands on its own.
std::expected<void, std::string> append_segment_line(const fs::path& folder, std::uint32_t index,
                                                     std::uint64_t samples);
// Gives the part file of `index` its final header (from the file's size),
// its final name and its line in segments.txt. Closes `part` on every path.
std::expected<void, std::string> finish_segment_file(const fs::path& folder, std::uint32_t index,
                                                     FileHandle part);
// Ends the writer: finishes a segment that holds samples, or removes an empty
// part file, and gives the listed segments. When the last samples cannot be
// written (a full disk), the part file is still finished from what reached
// the disk, so everything written so far stays listed.
std::expected<std::vector<SegmentEntry>, std::string> close_part_file(SegmentWriter& w);

// Lists every finished segment file that segments.txt lacks (a segment whose
// line could not be written, for instance on a full disk), its seconds taken
// from the file's size. Fails with the first line that cannot be added.
std::expected<void, std::string> list_unlisted_segments(const fs::path& folder);

// Whether the folder holds any segment file, finished or not.
bool holds_segment_files(const fs::path& folder);

// Bytes available to this user on the volume of `folder`; nothing when the
// query fails.
std::optional<std::uint64_t> free_disk_space(const fs::path& folder);

// Deletes the segment files, segments.txt and levels.bin; meta.json and the
// markers stay. A failure skips that file; false when anything of the audio
// may have stayed (a file or the folder's listing failed).
[[nodiscard]] bool delete_recording_audio(const fs::path& folder);

bool is_discarded(const fs::path& folder);
void mark_discarded(const fs::path& folder);

// Fills the event of a meeting's Meta that has none from event.json.
void load_event_json(const fs::path& folder, records::Meta& meta);

// Every recording folder with a readable meta.json and no "discarded"
// marker, newest first.
std::vector<std::pair<fs::path, records::Meta>> list_recordings(const fs::path& recordings);

}  // namespace palvorin::audio
