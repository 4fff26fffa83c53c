// Whole-file replacement: readers of the target see the old content or the
// new content, never a part. The content goes into a fresh temporary file
// beside the target, which is then renamed over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace palvorin::store {

// Mode for files that hold credentials in the clear: owner only.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kDefaultFileMode = 0666;  // before the umask

// The temporary file name used for `target` with process id `pid` and call
// number `n`: the last extension replaced by "tmp<pid>-<n>", or appended when
// the name has none (a leading "." does not start an extension).
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                     std::uint64_t n);

// The rename step, replaceable so that tests can refuse it.
using RenameFn = int (*)(const char* from, const char* to);

// Writes `content` to `target` atomically. Creates no folders. A failure
// leaves no temporary file behind (the content may hold credentials), but a
// file that already had the temporary name is not ours and stays. The error
// is the system's message with " (os error N)", or "failed to write whole
// buffer".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content,
                                                       mode_t mode = kDefaultFileMode,
                                                       RenameFn rename_fn = nullptr);

// A file written piece by piece under a temporary name beside its target
// and renamed over the target at `commit`, for contents too large to hold
// in memory at once. Until then the target keeps its old content; a writer
// dropped without a commit, or whose commit fails, removes its temporary
// file.
class StreamedFile {
 public:
  static std::expected<StreamedFile, std::string> open(const std::filesystem::path& target,
                                                       mode_t mode = kDefaultFileMode);
  StreamedFile(StreamedFile&& other) noexcept;
  StreamedFile& operator=(StreamedFile&&) = delete;
  ~StreamedFile();

  std::expected<void, std::string> append(std::string_view bytes);
  // Overwrites bytes already written, from `offset` on.
  std::expected<void, std::string> write_at(std::uint64_t offset, std::string_view bytes);
  std::expected<void, std::string> commit(RenameFn rename_fn = nullptr);

 private:
  StreamedFile(int fd, std::filesystem::path tmp, std::filesystem::path target)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)) {}
  void discard();

  int fd_ = -1;
  std::filesystem::path tmp_;
  std::filesystem::path target_;
};

}  // namespace palvorin::store
