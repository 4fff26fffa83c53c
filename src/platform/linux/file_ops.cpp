/*
 * Carries out file operations through Linux system calls and hands failures back as errno values,
 * with 0 meaning success for rename and remove. copy recreates symbolic links and streams other
 * files through a fixed buffer, returning the number of bytes. real_file_ops gives out one shared
 * object.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace palvorin::platform {

namespace {

class LinuxFileOps final : public FileOps {
 public:
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int remove(const std::filesystem::path& file) override {
    return ::unlink(file.c_str()) == 0 ? 0 : errno;
  }

  std::expected<std::uint64_t, int> copy(const std::filesystem::path& from,
                                         const std::filesystem::path& to) override {
    struct stat link {};
    // lstat looks at the link itself; stat would follow it, and copy_link would not be chosen.
    if (::lstat(from.c_str(), &link) != 0) return std::unexpected(errno);
    if (S_ISLNK(link.st_mode)) return copy_link(from, to);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) return fail(in, -1);
    // The mode counts only when the open creates the file, and the umask still trims it: 0664
    // under umask 022 gives 0644.
    const int out =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) return fail(in, -1);
    std::uint64_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(in, out);
      }
      if (r == 0) break;
      // write may take fewer bytes than asked: of 65536 read, a first write of 40000 leaves 25536
      // for the next round.
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(r - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(in, out);
        }
        done += w;
      }
      total += static_cast<std::uint64_t>(r);
    }
    ::close(in);
    // On Linux the descriptor is gone even after EINTR, so closing it again could hit a reused
    // number.
    if (::close(out) != 0 && errno != EINTR) return std::unexpected(errno);
    return total;
  }

  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // A link is made anew with the same target, whatever that target is (or
  // whether it exists); the count is the length of the target's text, which
  // is the link's own size.
  static std::expected<std::uint64_t, int> copy_link(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(from, ec);
    if (ec) return std::unexpected(ec.value());
    // symlink refuses an existing name, so the old entry goes first; ENOENT just means there was
    // none.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    if (::symlink(target.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return target.native().size();
  }

  static std::unexpected<int> fail(int in, int out) {
    // Saved before the closes, which may overwrite errno. An out of -1 means the destination was
    // not opened.
    const int err = errno;
    ::close(in);
    if (out >= 0) ::close(out);
    return std::unexpected(err);
  }
};

}  // namespace

FileOps& real_file_ops() {
  static LinuxFileOps ops;
  return ops;
}

}  // namespace palvorin::platform
