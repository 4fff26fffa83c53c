// The file operations that moving a folder tree depends on, behind a seam so
// that tests can refuse a rename (as between two file systems) or a deletion
// (as for a file another program holds open) and skip the waits between
// retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

namespace palvorin::platform {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Renames a file, replacing an existing target. 0 or the errno.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Deletes a file (not a folder). 0 or the errno.
  virtual int remove(const std::filesystem::path& file) = 0;
  // Copies the content of `from` into `to`, created or truncated, with the
  // permission bits of `from`: the number of bytes copied, or the errno. A
  // symbolic link is not followed: `to` becomes a link to the same target,
  // and the count is the length of the target's path.
  virtual std::expected<std::uint64_t, int> copy(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) = 0;
  // Waits before the next try of a failed step.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// The real file system and the real clock.
FileOps& real_file_ops();

}  // namespace palvorin::platform
