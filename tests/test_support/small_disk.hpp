// A file system of a few pages (tmpfs) mounted over a fresh folder, so that
// writes into it run out of space as on a full disk. Mounting takes the right
// to mount, which the test machines' root user has; without it the test that
// needs the disk is skipped. Unmounted when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support/temp_dir.hpp"

namespace palvorin::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted, else why not.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Fills the disk with a file of its own until only `bytes` stay free.
  void fill_leaving(std::uint64_t bytes);
  // Removes that file again: the space comes back.
  void free_filler();

 private:
  TempDir dir_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace palvorin::testing

// Skips a test when no small disk could be mounted here.
#define SKIP_WITHOUT_SMALL_DISK(disk) \
  if (!(disk).failure().empty()) GTEST_SKIP() << "no tmpfs: " << (disk).failure()
