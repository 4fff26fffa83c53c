/*
 * Replaces a file by writing its new content under a temporary name in the same folder and
 * renaming that over the target. A StreamedFile goes from open through append and write_at to
 * commit, and write_file_atomically runs that sequence for a single piece of content. fd_ carries
 * the state: from 0 up, the object owns both the descriptor and the temporary file, while -1 means
 * there is nothing left to write to or clean up.
 */
#include "store/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "store/io_error.hpp"

namespace palvorin::store {

namespace {

// Shared by every call whatever its target; a failed call still uses its number.
std::atomic<std::uint64_t> g_counter{0};

std::filesystem::path next_temporary_path(const std::filesystem::path& target) {
  return temporary_path(target, static_cast<std::uint32_t>(::getpid()), g_counter.fetch_add(1));
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                     std::uint64_t n) {
  const std::string ext = "tmp" + std::to_string(pid) + "-" + std::to_string(n);
  std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  // With pid 12 and n 3, "notes.txt" becomes "notes.tmp12-3", while ".env" has its only dot at 0
  // and becomes ".env.tmp12-3".
  if (dot != std::string::npos && dot != 0) {
    name.replace(dot + 1, std::string::npos, ext);
  } else {
    name += "." + ext;
  }
  return target.parent_path() / name;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode,
                                                       RenameFn rename_fn) {
  // The streamed file removes its temporary file on every way out but success.
  auto file = StreamedFile::open(target, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->append(content); !written) return written;
  return file->commit(rename_fn);
}

std::expected<StreamedFile, std::string> StreamedFile::open(const std::filesystem::path& target,
                                                            mode_t mode) {
  auto tmp = next_temporary_path(target);
  // O_EXCL makes the open fail when the temporary name already exists, and since no StreamedFile
  // is built then, that file is not unlinked either.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return StreamedFile(fd, std::move(tmp), target);
}

// The source is left with -1, so its destructor cannot close the descriptor or unlink the file
// that now belongs to the new object.
StreamedFile::StreamedFile(StreamedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tmp_(std::move(other.tmp_)),
      target_(std::move(other.target_)) {}

StreamedFile::~StreamedFile() {
  discard();
}

void StreamedFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

std::expected<void, std::string> StreamedFile::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  return write_whole(fd_, bytes);
}

std::expected<void, std::string> StreamedFile::write_at(std::uint64_t offset,
                                                        std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  return write_whole(fd_, bytes, offset);
}

std::expected<void, std::string> StreamedFile::commit(RenameFn rename_fn) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  // Giving up fd_ first keeps the destructor from closing it twice, so each failure below has to
  // unlink the temporary file itself.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(os_error_text(err));
  }
  if ((rename_fn ? rename_fn : &std::rename)(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

}  // namespace palvorin::store
