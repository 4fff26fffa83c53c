#include "dictation/recordings_repair.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "dictation/meeting_job.hpp"
#include "records/meta.hpp"

namespace palvorin::dictation {

namespace fs = std::filesystem;

namespace {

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

// The first index above every segment this folder knows, listed or on disk;
// none when the numbering has run out.
std::optional<std::uint32_t> free_index(const std::set<std::uint32_t>& taken) {
  if (taken.empty()) return 0;
  if (*taken.rbegin() == UINT32_MAX) return std::nullopt;
  return *taken.rbegin() + 1;
}

// Finishes an unfinished segment that holds samples and deletes one that
// holds only its header. A finished segment of the same index is never
// replaced: the unfinished one is finished under a free index instead, so
// both are kept, in the order they were recorded.
void repair_part(const fs::path& folder, const std::string& name, std::uint32_t index,
                 std::set<std::uint32_t>& taken, const std::set<std::uint32_t>& listed) {
  fs::path path = folder / name;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size <= audio::kWavHeaderBytes) {
    fs::remove(path, ec);
    return;
  }
  if (listed.contains(index) || fs::exists(folder / audio::segment_file_name(index), ec)) {
    const auto free = free_index(taken);
    if (!free) return;
    const fs::path moved = folder / audio::segment_file_name(*free, true);
    fs::rename(path, moved, ec);
    if (ec) return;
    path = moved;
    index = *free;
  }
  taken.insert(index);
  audio::FileHandle part(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (part) (void)audio::finish_segment_file(folder, index, std::move(part));
}

}  // namespace

std::vector<std::string> repair_recordings(const fs::path& recordings, std::uint64_t now) {
  std::error_code ec;
  fs::create_directories(recordings, ec);
  remove_discarded(recordings);

  std::vector<std::string> put_back;
  for (auto& [folder, meta] : audio::list_recordings(recordings)) {
    const auto names = sorted_names(folder);
    std::set<std::uint32_t> listed;
    for (const auto& entry : audio::read_segments(folder)) listed.insert(entry.index);

    for (const auto& name : names)
      if (audio::is_conversion_leftover(name)) fs::remove(folder / name, ec);
    std::set<std::uint32_t> taken = listed;
    for (const auto& name : names)
      if (const auto index = audio::segment_file_index(name);
          index && !audio::is_conversion_leftover(name))
        taken.insert(*index);
    for (const auto& name : names) {
      if (audio::is_conversion_leftover(name) || !name.ends_with(".part.wav")) continue;
      if (const auto index = audio::segment_file_index(name))
        repair_part(folder, name, *index, taken, listed);
    }
    (void)audio::list_unlisted_segments(folder);

    if (meta.state == records::RecordingState::Recording) {
      // A meeting that was ended (also by the program's end) keeps the end
      // its marker holds and was not cut off; only a recording the program
      // left behind ends now and is made up for.
      const auto ended = read_ended_marker(folder);
      meta.state = records::RecordingState::Pending;
      meta.endedAt = ended.value_or(now);
      meta.nextTry = 0;
      (void)records::write_meta(folder, meta);
      if (!ended) put_back.push_back(meta.id);
    }
  }
  return put_back;
}

}  // namespace palvorin::dictation
