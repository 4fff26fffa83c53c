#include "dictation/recordings_repair.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "records/meta.hpp"

namespace palvorin::dictation {

namespace fs = std::filesystem;

namespace {

bool is_conversion_leftover(std::string_view name) {
  return name.ends_with(".m4a.tmp") || name.ends_with(".decoded.wav");
}

// The index of "seg-<index>.<rest>": an unsigned 32-bit decimal number, a
// leading "+" allowed.
std::optional<std::uint32_t> segment_index(std::string_view name) {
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

std::vector<std::string> sorted_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void remove_discarded(const fs::path& recordings) {
  std::error_code ec;
  fs::directory_iterator it(recordings, ec), end;
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec))
    if (audio::is_discarded(it->path())) doomed.push_back(it->path());
  for (const auto& folder : doomed) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

void repair_segment(const fs::path& folder, const std::string& name, std::uint32_t index,
                    const std::unordered_set<std::uint32_t>& listed) {
  const fs::path path = folder / name;
  std::error_code ec;
  if (name.ends_with(".part.wav")) {
    const auto size = fs::file_size(path, ec);
    if (ec || size <= audio::kWavHeaderBytes) {
      fs::remove(path, ec);
      return;
    }
    audio::FileHandle part(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (part) (void)audio::finish_segment_file(folder, index, std::move(part));
    return;
  }
  if (!name.ends_with(".wav") || listed.contains(index)) return;
  const auto size = fs::file_size(path, ec);
  const std::uint64_t bytes =
      ec || size < audio::kWavHeaderBytes ? 0 : size - audio::kWavHeaderBytes;
  (void)audio::append_segment_line(folder, index, bytes / 2);
}

}  // namespace

std::vector<std::string> repair_recordings(const fs::path& recordings, std::uint64_t now) {
  std::error_code ec;
  fs::create_directories(recordings, ec);
  remove_discarded(recordings);

  std::vector<std::string> put_back;
  for (auto& [folder, meta] : audio::list_recordings(recordings)) {
    const auto names = sorted_names(folder);
    std::unordered_set<std::uint32_t> listed;
    for (const auto& entry : audio::read_segments(folder)) listed.insert(entry.index);

    for (const auto& name : names)
      if (is_conversion_leftover(name)) fs::remove(folder / name, ec);
    for (const auto& name : names) {
      if (is_conversion_leftover(name)) continue;
      if (const auto index = segment_index(name)) repair_segment(folder, name, *index, listed);
    }

    if (meta.state == records::RecordingState::Recording) {
      meta.state = records::RecordingState::Pending;
      meta.endedAt = now;
      meta.nextTry = 0;
      (void)records::write_meta(folder, meta);
      put_back.push_back(meta.id);
    }
  }
  return put_back;
}

}  // namespace palvorin::dictation
