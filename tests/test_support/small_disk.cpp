/*
 * Mounts a tmpfs of limited size over a temporary folder and uses up its space with one filler
 * file. A failed mount leaves its reason in failure_, and only a successful mount is undone at the
 * end.
 */
#include "test_support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace palvorin::testing {

namespace {
constexpr char kFiller[] = ".filler";
}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // This runs before dir_ is destroyed, so TempDir then removes the bare folder.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill_leaving(std::uint64_t bytes) {
  const auto filler = dir_.path() / kFiller;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> page(4096, 'f');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  // Whole pages are what the disk counts: the file keeps the pages it needs
  // for its size less `bytes`.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const auto drop = static_cast<off_t>(bytes);
  // Rounded up to whole pages, so the cut frees at most `bytes`: a 65536-byte filler less 5000
  // keeps 61440 and frees 4096.
  const off_t kept = size > drop ? (size - drop + 4095) / 4096 * 4096 : 0;
  (void)::ftruncate(fd, kept);
  ::close(fd);
}

void SmallDisk::free_filler() {
  ::unlink((dir_.path() / kFiller).c_str());
}

}  // namespace palvorin::testing
