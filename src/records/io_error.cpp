/*
 * Turns errno codes into text and carries a whole buffer through write calls that may each take
 * only a part of it.
 */
#include "records/io_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palvorin::records {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> write_whole(int fd, std::string_view bytes,
                                             std::optional<std::uint64_t> offset) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w =
        offset ? ::pwrite(fd, p, left, static_cast<off_t>(*offset)) : ::write(fd, p, left);
    if (w < 0) {
      // Interrupted before a byte was taken, so the same call is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (w == 0) return std::unexpected("failed to write whole buffer");
    p += w;
    left -= static_cast<std::size_t>(w);
    // pwrite leaves the descriptor's position alone, so the next place is tracked here: after 4096
    // bytes written from 0, the rest starts at 4096.
    if (offset) *offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

}  // namespace palvorin::records
