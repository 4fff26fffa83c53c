#include "store/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "store/io_error.hpp"

namespace palvorin::store {

namespace {

// Shared by every call whatever its target; a failed call still uses its number.
std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                     std::uint64_t n) {
  const std::string ext = "tmp" + std::to_string(pid) + "-" + std::to_string(n);
  std::string name = target.filename().string();
  const auto dot = name.rfind('.');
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
  const std::uint64_t n = g_counter.fetch_add(1);
  const auto tmp = temporary_path(target, static_cast<std::uint32_t>(::getpid()), n);

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));

  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (w == 0) {
      ::close(fd);
      return std::unexpected("failed to write whole buffer");
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));

  if ((rename_fn ? rename_fn : &std::rename)(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace palvorin::store
