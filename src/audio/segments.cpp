/*
 * Turns a stream of float samples into numbered WAV segments in a recording's folder and keeps
 * segments.txt, the list of finished segments with their seconds. A SegmentWriter carries the
 * state: new_segment_writer picks its first free index, write_part_samples fills a .part.wav file
 * and cuts it at quiet places, and close_part_file ends the stream. Finishing a segment patches
 * the header, renames the file and adds its line, in that order, so an interruption before the
 * line leaves a complete file that list_unlisted_segments can add. The other functions look up,
 * list, mark and clear recordings by what their folders hold.
 */
#include "audio/segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "audio/pcm.hpp"
#include "records/io_error.hpp"
#include "store/data_folder.hpp"
#include "store/read_file.hpp"

namespace palvorin::audio {

namespace {

using records::os_error_text;

std::string error_text(const std::error_code& ec) {
  return os_error_text(ec.value());
}

// Decimal seconds with exactly three places, whatever the locale says.
std::string three_decimals(double seconds) {
  // The largest value is 2^64 / 16000, about 1.2e15: 16 digits, a point and three places, so the
  // buffer cannot run out and r.ec needs no check.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

// The level of a 0.1 s frame in dB; a frame made unreadable by NaN counts as quiet.
double frame_level_db(double energy) {
  // The floor of 1e-12 stands for -120 dB and keeps log10 away from zero. std::fmax returns its
  // other argument when one is NaN, so a NaN energy also ends at -120 dB. A mean square of 0.01
  // gives -20 dB.
  return 10.0 * std::log10(std::fmax(energy / static_cast<double>(kFrameSamples), 1e-12));
}

// The names of the folder's segment files, finished or not, in text order;
// leftovers of a conversion are none.
std::vector<std::string> segment_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("seg-") && !is_conversion_leftover(name)) names.push_back(std::move(name));
  }
  // Directory order is arbitrary. Text order equals number order only while the indexes fit the
  // five padded digits.
  std::sort(names.begin(), names.end());
  return names;
}

// Creates the file for next_index, emptying one of that name, with a header for 0 samples that
// holds the place until finish_segment_file writes the real count. The writer takes the handle
// only after the header is written, so after a failure it still has no file and the next write
// tries again.
std::expected<void, std::string> open_part_file(SegmentWriter& w) {
  const auto path = w.folder / segment_file_name(w.next_index, true);
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error_text(errno));
  const auto header = wav_header_16k(0);
  std::size_t written = 0;
  if (const int err = write_all(file.get(), header.data(), header.size(), written))
    return std::unexpected(os_error_text(err));
  w.part_file = std::move(file);
  w.segment_samples = 0;
  return {};
}

}  // namespace

// Adds one line to the list and syncs it to disk: index 3 with 24000 samples becomes "3 1.500".
// O_APPEND puts the text at the end of the file whatever was read before.
std::expected<void, std::string> append_segment_line(const fs::path& folder, std::uint32_t index,
                                                     std::uint64_t samples) {
  std::string line = std::to_string(index) + " " +
                     three_decimals(static_cast<double>(samples) / kSamplesPerSecond) + "\n";
  FileHandle list(
      ::open((folder / "segments.txt").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!list) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(list.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(list.get(), &last, 1, st.st_size - 1) != 1)
      return std::unexpected(os_error_text(errno == 0 ? EIO : errno));
    // A line broken off by an interrupted write has no newline; starting a new one keeps this
    // entry from merging with it, and read_segments skips an empty line.
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  std::size_t written = 0;
  if (const int err = write_all(list.get(), line.data(), line.size(), written))
    return std::unexpected(os_error_text(err));
  if (::fsync(list.get()) != 0) return std::unexpected(os_error_text(errno));
  if (const int err = list.close()) return std::unexpected(os_error_text(err));
  return {};
}

// Joins the given milliseconds to eight hex digits mixed from the clock's nanoseconds within the
// second and the process id, so recordings started in the same millisecond are likely to differ.
// The digits fill from the right, lowest four bits last: 0x2a becomes "0000002a". The result
// passes is_recording_name.
std::string new_recording_id(std::uint64_t millis) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const auto sub_second = ns > 0 ? static_cast<std::uint32_t>(ns % 1'000'000'000) : 0U;
  const auto mixed = sub_second ^ static_cast<std::uint32_t>(::getpid());
  char hex[8];
  for (int i = 7, shift = 0; i >= 0; --i, shift += 4)
    hex[i] = "0123456789abcdef"[(mixed >> shift) & 0xF];
  return std::to_string(millis) + "-" + std::string(hex, 8);
}

// Without dots and slashes an id names one direct child of the recordings folder: "..", "a/b" and
// the empty id are refused.
bool is_recording_name(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<fs::path, std::string> recording_dir(const fs::path& recordings,
                                                   std::string_view id) {
  // The name is checked before it is joined to a path. A refused name, a missing folder and one
  // that cannot be examined give the same error.
  if (!is_recording_name(id)) return std::unexpected(std::string(kNoSuchRecording));
  auto folder = recordings / id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(std::string(kNoSuchRecording));
  return folder;
}

std::expected<fs::path, std::string> recording_dir(std::string_view id) {
  return recording_dir(store::recordings_dir(), id);
}

// Index 7 gives "seg-00007.wav", or "seg-00007.part.wav" while it is being written; an index above
// 99999 keeps all its digits.
std::string segment_file_name(std::uint32_t index, bool part) {
  std::string digits = std::to_string(index);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "seg-" + digits + (part ? ".part.wav" : ".wav");
}

// Reads the digits between "seg-" and the first dot, so "seg-00007.part.wav" and "seg-00007.wav"
// both give 7. The ending is not looked at; callers that care test it themselves. Other characters
// among the digits, or a number above 32 bits such as 4294967296, give none.
std::optional<std::uint32_t> segment_file_index(std::string_view name) {
  if (!name.starts_with("seg-")) return std::nullopt;
  name.remove_prefix(4);
  std::string_view digits = name.substr(0, name.find('.'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t index = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return index;
}

// A leftover such as "seg-00002.decoded.wav" starts and ends like a finished segment, so
// segment_names needs this test to keep it from being listed or counted.
bool is_conversion_leftover(std::string_view name) {
  return name.ends_with(".m4a.tmp") || name.ends_with(".decoded.wav");
}

std::optional<SegmentEntry> split_segment_line(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // A "+" may lead either number, but no second sign may follow it.
  auto unsigned_part = [](std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s.empty() || s.front() == '-' || s.front() == '+' ? std::string_view{} : s;
  };
  const auto index_text = unsigned_part(line.substr(0, blank));
  SegmentEntry e;
  const auto ir =
      std::from_chars(index_text.data(), index_text.data() + index_text.size(), e.index);
  // from_chars must use up the whole text, so "3x 1.500" is refused, as is an index too large for
  // 32 bits.
  if (index_text.empty() || ir.ec != std::errc{} || ir.ptr != index_text.data() + index_text.size())
    return std::nullopt;
  std::string_view seconds_text = line.substr(blank + 1);
  // from_chars does not accept a leading plus, so it is taken off first. "3 +1.500" gives index 3
  // and 1.5 seconds, while "3 +-1.5" is refused.
  if (!seconds_text.empty() && seconds_text.front() == '+') {
    seconds_text = unsigned_part(seconds_text);
    if (seconds_text.empty()) return std::nullopt;
  }
  const auto sr = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(),
                                  e.seconds, std::chars_format::general);
  if (seconds_text.empty() || sr.ec != std::errc{} ||
      sr.ptr != seconds_text.data() + seconds_text.size())
    return std::nullopt;
  return e;
}

// Gives the entries in rising order with one per index, which new_segment_writer (last entry) and
// list_unlisted_segments (binary search) rely on. Lines that do not parse are skipped, and a list
// that cannot be read counts as empty.
std::vector<SegmentEntry> read_segments(const fs::path& folder) {
  const auto text = store::read_whole_file(folder / "segments.txt");
  std::vector<SegmentEntry> entries;
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = split_segment_line(line)) entries.push_back(*e);
  }
  // The stable sort keeps lines of equal index in file order and unique keeps the first of them:
  // "2 5.000", "1 3.000", "2 6.000" become 1 with 3 s and 2 with 5 s.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SegmentEntry& a, const SegmentEntry& b) { return a.index < b.index; });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const SegmentEntry& a, const SegmentEntry& b) { return a.index == b.index; }),
      entries.end());
  return entries;
}

// Creates the folder if needed but opens no file; the first samples do that.
std::expected<SegmentWriter, std::string> new_segment_writer(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(error_text(ec));
  SegmentWriter w;
  w.folder = folder;
  const auto listed = read_segments(folder);
  w.next_index = listed.empty() ? 0 : listed.back().index + 1;
  // Files count as well as list entries, because open_part_file would empty an unfinished file of
  // the same index. A list ending at 4 beside a "seg-00006.part.wav" gives 7. The index UINT32_MAX
  // is passed over, since adding 1 would wrap to 0.
  for (const auto& name : segment_names(folder)) {
    const auto index = segment_file_index(name);
    if (index && *index >= w.next_index && *index < UINT32_MAX) w.next_index = *index + 1;
  }
  return w;
}

// Converts the block in steps that end at frame and segment borders and returns the indexes of the
// segments finished on the way. Frame state lives in the writer, so a frame may span several
// calls, and also two segments when the length limit cuts inside it.
std::expected<std::vector<std::uint32_t>, std::string> write_part_samples(
    SegmentWriter& w, std::span<const float> samples) {
  std::vector<std::uint32_t> finished;
  // Room for the whole block at once, so the resizes in the loop do not reallocate.
  w.pending.reserve(w.pending.size() + samples.size());
  std::size_t at = 0;
  while (at < samples.size()) {
    if (!w.part_file) {
      if (auto opened = open_part_file(w); !opened) return std::unexpected(opened.error());
    }
    // The samples up to the next frame end or the segment's limit, whichever
    // comes first; past the limit (after a failed cut) one at a time.
    const std::uint64_t to_limit =
        w.segment_samples < kMaxSegmentSamples ? kMaxSegmentSamples - w.segment_samples : 1;
    // At least 1, so the loop always advances: samples are left, a full frame is reset at once,
    // and to_limit is never 0. With 1000 samples in a frame of 1600 and 5000 waiting far from the
    // limit, n is 600.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({samples.size() - at, kFrameSamples - w.frame_samples, to_limit}));
    const std::size_t base = w.pending.size();
    w.pending.resize(base + n);
    std::int16_t* out = w.pending.data() + base;
    double energy = w.frame_energy;
    float peak = w.peak;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = samples[at + i];
      const float magnitude = std::fabs(x);
      if (magnitude > peak) peak = magnitude;  // NaN leaves the peak as it is
      out[i] = pcm16_sample(x);
      // Uses the sample before clamping, so a NaN spoils the energy of its whole frame, which
      // frame_level_db then treats as quiet.
      energy += static_cast<double>(x) * static_cast<double>(x);
    }
    w.frame_energy = energy;
    w.peak = peak;
    w.total_samples += n;
    w.segment_samples += n;
    w.frame_samples += n;
    at += n;

    // The length limit cuts anywhere. A quiet cut needs a frame that has just ended and a segment
    // that has reached kQuietCutFromSamples. The two levels overlap: a frame at -41 dB counts as
    // voiced and may still end a segment.
    bool cut = w.segment_samples >= kMaxSegmentSamples;
    if (w.frame_samples == kFrameSamples) {
      const double level = frame_level_db(w.frame_energy);
      if (level >= -42.0) ++w.voiced_frames;
      w.frame_energy = 0;
      w.frame_samples = 0;
      cut = cut || (w.segment_samples >= kQuietCutFromSamples && level < -40.0);
    }
    if (cut) {
      auto index = cut_segment(w);
      if (!index) return std::unexpected(index.error());
      finished.push_back(*index);
    }
  }
  // Hands the block's remaining samples to the file before returning, without a sync; that waits
  // until the segment is finished.
  if (auto flushed = flush_segment_samples(w); !flushed) return std::unexpected(flushed.error());
  return finished;
}

std::expected<void, std::string> flush_segment_samples(SegmentWriter& w) {
  if (w.pending.empty() || !w.part_file) return {};
  std::size_t written = 0;
  // The samples go out as they lie in memory, which matches the file format because pcm.hpp
  // requires a little-endian machine.
  const int err = write_all(w.part_file.get(), w.pending.data(),
                            w.pending.size() * sizeof(std::int16_t), written);
  // Samples already in the file leave `pending`, so that a later flush cannot
  // write them twice; half a sample stays and is dropped when the file is
  // finished.
  w.pending.erase(w.pending.begin(),
                  w.pending.begin() + static_cast<std::ptrdiff_t>(written / sizeof(std::int16_t)));
  if (err) return std::unexpected(os_error_text(err));
  return {};
}

// The index and the sample count move on only after the segment is finished. When the flush fails,
// the writer still holds the file, and close_part_file uses this to tell that failure from a later
// one. Without an open file it returns next_index and changes nothing.
std::expected<std::uint32_t, std::string> cut_segment(SegmentWriter& w) {
  if (auto flushed = flush_segment_samples(w); !flushed) return std::unexpected(flushed.error());
  const std::uint32_t index = w.next_index;
  if (!w.part_file) return index;
  if (auto done = finish_segment_file(w.folder, index, std::move(w.part_file)); !done)
    return std::unexpected(done.error());
  ++w.next_index;
  w.segment_samples = 0;
  return index;
}

// Takes over the handle and turns the part file into a listed segment. The sync comes before the
// rename, so the final name is not given to data that has not been flushed to disk.
std::expected<void, std::string> finish_segment_file(const fs::path& folder, std::uint32_t index,
                                                     FileHandle part) {
  const off_t size = ::lseek(part.get(), 0, SEEK_END);
  if (size < 0) return std::unexpected(os_error_text(errno));
  // Counted from the file and not from the writer, so the header matches what was really written.
  // The division drops an odd last byte: 32045 bytes give (32045 - 44) / 2 = 16000 samples.
  const std::uint64_t samples = static_cast<std::uint64_t>(size) < kWavHeaderBytes
                                    ? 0
                                    : (static_cast<std::uint64_t>(size) - kWavHeaderBytes) / 2;
  const auto header =
      wav_header_16k(static_cast<std::uint32_t>(std::min<std::uint64_t>(samples, UINT32_MAX)));
  // Overwriting the start works because the part file is opened without O_APPEND.
  if (::lseek(part.get(), 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  std::size_t written = 0;
  if (const int err = write_all(part.get(), header.data(), header.size(), written))
    return std::unexpected(os_error_text(err));
  if (::fsync(part.get()) != 0) return std::unexpected(os_error_text(errno));
  if (const int err = part.close()) return std::unexpected(os_error_text(err));
  std::error_code ec;
  fs::rename(folder / segment_file_name(index, true), folder / segment_file_name(index), ec);
  if (ec) return std::unexpected(error_text(ec));
  return append_segment_line(folder, index, samples);
}

// Finishes what is open and returns the whole list, including segments that were in the folder
// before this writer.
std::expected<std::vector<SegmentEntry>, std::string> close_part_file(SegmentWriter& w) {
  if (w.segment_samples > 0 || !w.pending.empty()) {
    auto cut = cut_segment(w);
    if (!cut) {
      // With the handle gone, finishing itself failed and there is nothing left to rescue. With
      // the handle still there, only the flush failed.
      if (!w.part_file) return std::unexpected(cut.error());
      // The last samples cannot reach the disk: keep what did.
      w.pending.clear();
      if (auto done = finish_segment_file(w.folder, w.next_index, std::move(w.part_file)); !done)
        return std::unexpected(done.error());
      ++w.next_index;
      w.segment_samples = 0;
    }
  } else if (w.part_file) {
    // A file that got no samples is removed instead of listed, and its index stays free.
    w.part_file.reset();
    std::error_code ec;
    fs::remove(w.folder / segment_file_name(w.next_index, true), ec);
  }
  return read_segments(w.folder);
}

// Appends a line for finished segments that the list lacks, with the length taken from the file
// size: 32044 bytes give 16000 samples, "1.000". A size that cannot be read counts as 0 samples.
// Part files are left alone.
std::expected<void, std::string> list_unlisted_segments(const fs::path& folder) {
  std::vector<std::uint32_t> listed;
  for (const auto& entry : read_segments(folder)) listed.push_back(entry.index);
  for (const auto& name : segment_names(folder)) {
    if (!name.ends_with(".wav") || name.ends_with(".part.wav")) continue;
    const auto index = segment_file_index(name);
    if (!index || std::binary_search(listed.begin(), listed.end(), *index)) continue;
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    const std::uint64_t bytes = ec || size < kWavHeaderBytes ? 0 : size - kWavHeaderBytes;
    if (auto added = append_segment_line(folder, *index, bytes / 2); !added) return added;
    // Inserted in place to keep the order that binary_search needs, so a second name with the same
    // index is not listed again.
    listed.insert(std::upper_bound(listed.begin(), listed.end(), *index), *index);
  }
  return {};
}

// Unfinished part files count too; a folder that cannot be read gives false.
bool holds_segment_files(const fs::path& folder) {
  return !segment_names(folder).empty();
}

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Both are widened first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Removes the audio and its lists but leaves other files, such as the discarded marker and
// event.json. It tests the prefix itself because segment_names would leave out conversion
// leftovers. One failed removal does not stop the rest; the result is true only if the folder was
// read to its end and no removal failed.
bool delete_recording_audio(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  bool all_gone = !ec;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.size() > 3 && name.starts_with("seg-")) || name == "levels.bin" ||
        name == "segments.txt") {
      std::error_code failed;
      fs::remove(it->path(), failed);
      if (failed) all_gone = false;
    }
  }
  return all_gone && !ec;
}

bool is_discarded(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "discarded", ec);
}

// The file's existence is the whole mark, so marking twice changes nothing.
void mark_discarded(const fs::path& folder) {
  FileHandle marker(
      ::open((folder / "discarded").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// An event already in the meta wins over the file. A missing or unparsable file leaves the meta as
// it was.
void load_event_json(const fs::path& folder, records::Meta& meta) {
  if (meta.kind != records::RecordingKind::Meeting || meta.event) return;
  const auto text = store::read_whole_file(folder / "event.json");
  if (!text) return;
  if (auto event = records::parse_event_json(*text)) meta.event = std::move(*event);
}

// Newest first; recordings with equal createdAt stay in directory order. Discarded folders and
// those without readable meta are left out, and a missing recordings folder gives an empty list.
std::vector<std::pair<fs::path, records::Meta>> list_recordings(const fs::path& recordings) {
  std::vector<std::pair<fs::path, records::Meta>> found;
  std::error_code ec;
  fs::directory_iterator it(recordings, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (is_discarded(folder)) continue;
    if (auto meta = records::read_meta(folder)) found.emplace_back(folder, std::move(*meta));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second.createdAt > b.second.createdAt;
  });
  return found;
}

}  // namespace palvorin::audio
