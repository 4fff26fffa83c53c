/*
 * Reads file bytes with POSIX calls into a string; the whole-file form is the prefix form with the
 * largest possible limit, so both share one loop.
 */
#include "store/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace palvorin::store {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  return read_file_prefix(path, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, int> read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 70000 the first read asks for 65536 bytes, later ones for at most 4464.
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace palvorin::store
