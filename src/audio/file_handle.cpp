/*
 * Gives a descriptor one owner that closes it at most once, and repeats partial or interrupted
 * writes until all bytes are out or an error stops them.
 */
#include "audio/file_handle.hpp"

#include <unistd.h>

#include <cerrno>

namespace palvorin::audio {

int FileHandle::close() {
  if (fd_ < 0) return 0;
  // The member is emptied before closing, so a later close or the destructor cannot close a reused
  // number.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t size, std::size_t& written) {
  written = 0;
  const auto* p = static_cast<const char*>(data);
  while (written < size) {
    const ssize_t w = ::write(fd, p + written, size - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of nothing sets no errno; retrying it could loop forever.
    if (w == 0) return EIO;
    written += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace palvorin::audio
