/*
 * Checks on real files that a write goes to a numbered temporary file beside the target and is
 * then renamed over it, and that failures leave the old content in place. Failures come from a
 * rename function passed in, a small disk that is filled or remounted read-only, a missing folder
 * and an occupied temporary name. The rename replacement records what it saw in globals, from
 * which the tests read the number used. Those numbers come from one counter shared by all writes
 * in the process, so tests that predict one rely on no other write in between.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/atomic_write.hpp"
#include "test_support/files.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

namespace fs = std::filesystem;

using palvorin::testing::names_in;
using palvorin::testing::read_all;

// What the last refused rename saw: its temporary file's name and content.
std::string g_refused_from;
std::string g_refused_content;

// Has the signature of rename, with no room for a context argument, so its findings go into
// globals. The content is read here because the temporary file is deleted once the refusal is
// returned. EBUSY is 16 on Linux, the number expected in the error text.
int refuse_rename(const char* from, const char*) {
  g_refused_from = from;
  g_refused_content = read_all(from);
  errno = EBUSY;
  return -1;
}

// The number a refused write had in its temporary file's name.
std::uint64_t number_of_refused(const std::string& stem) {
  const std::string name = fs::path(g_refused_from).filename().string();
  const std::string prefix = stem + ".tmp" + std::to_string(::getpid()) + "-";
  // Also catches a stale name left by an earlier refused write with another stem. For stem "a" and
  // process 4711, "a.tmp4711-7" yields 7.
  if (!name.starts_with(prefix)) {
    ADD_FAILURE() << "no temporary file for " << stem << ": " << g_refused_from;
    return 0;
  }
  return std::stoull(name.substr(prefix.size()));
}

// A leading dot does not begin an extension, so ".hidden" keeps its whole name, while the empty
// extension of "name." is replaced. The last check uses the largest 64-bit number, which must
// print unsigned and in full.
TEST(TemporaryPath, ReplacesOnlyTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/settings.json", "/d/settings.tmp4711-0"},
      {"/d/install.dpapi", "/d/install.tmp4711-0"},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp4711-0"},
      {"/d/README", "/d/README.tmp4711-0"},
      {"/d/.hidden", "/d/.hidden.tmp4711-0"},
      {"/d/name.", "/d/name.tmp4711-0"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(temporary_path(target, 4711, 0), tmp);
  EXPECT_EQ(temporary_path("/d/history.json", 12, 18446744073709551615ull),
            "/d/history.tmp12-18446744073709551615");
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNothingElse) {
  testing::TempDir dir;
  const auto target = dir.path() / "history.json";
  ASSERT_TRUE(write_file_atomically(target, "alt"));
  ASSERT_TRUE(write_file_atomically(target, "neu"));
  EXPECT_EQ(read_all(target), "neu");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"history.json"});

  // Empty content is a valid write: the target must exist with size 0, not be removed or left with
  // its old text.
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, NumbersAreSharedAndUsedUpByFailures) {
  testing::TempDir dir;
  ASSERT_FALSE(write_file_atomically(dir.path() / "a.json", "1", kDefaultFileMode, refuse_rename));
  const auto first = number_of_refused("a");
  // A failed creation still uses its number.
  ASSERT_FALSE(write_file_atomically(dir.path() / "missing" / "b.json", "2"));
  ASSERT_FALSE(write_file_atomically(dir.path() / "c.txt", "3", kDefaultFileMode, refuse_rename));
  // With n for "a", the failed creation in the missing folder took n + 1, so "c" gets n + 2.
  // Different names and extensions do not start a count of their own.
  EXPECT_EQ(number_of_refused("c"), first + 2);
}

TEST(AtomicWrite, RefusedRenameKeepsTheOldContentAndNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "review.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  auto r = write_file_atomically(target, "complete new content", kDefaultFileMode, refuse_rename);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device or resource busy (os error 16)");
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(g_refused_content, "complete new content") << "the whole content reached the disk";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"review.json"});
}

// A full disk fails the write, a read-only one the creation: either way the
// target keeps its content and no temporary file (which may hold a key in
// the clear) stays behind.
TEST(AtomicWrite, FullOrReadOnlyDiskLeavesNoTemporaryFile) {
  testing::SmallDisk disk(64 * 1024);
  SKIP_WITHOUT_SMALL_DISK(disk);
  const auto target = disk.path() / "archive.dpapi";
  ASSERT_TRUE(write_file_atomically(target, "old"));

  // The 256 KiB written below exceed the whole 64 KiB disk, so the write runs out of space
  // whatever the file system needs for itself.
  disk.fill_leaving(4096);
  auto r = write_file_atomically(target, std::string(256 * 1024, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{".filler", "archive.dpapi"}));
  // Without this the next failure could come from the full disk instead of the read-only mount.
  disk.free_filler();

  // A remount applies the flags it is given rather than adding to the old ones, so nosuid and
  // nodev are named along with read-only.
  ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr,
                    MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
            0)
      << std::strerror(errno);
  r = write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Read-only file system (os error 30)");
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"archive.dpapi"});
}

TEST(AtomicWrite, ExistingTemporaryNameFailsAndChangesNothing) {
  testing::TempDir dir;
  const auto target = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  // Find the number the next call will take, then occupy that name.
  ASSERT_FALSE(
      write_file_atomically(dir.path() / "probe.json", "", kDefaultFileMode, refuse_rename));
  // The refused probe used up its number, so the next write in this process takes the one after
  // it.
  const auto next = number_of_refused("probe") + 1;
  const auto squatter = temporary_path(target, static_cast<std::uint32_t>(::getpid()), next);
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // write below meets it.
  std::ofstream(squatter) << "squatter";
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  // Creation must insist on a new file. Opening the existing one would overwrite foreign content,
  // and cleaning up after the failure must not delete it either.
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_all(squatter), "squatter") << "a file that is not ours stays";
  EXPECT_EQ(read_all(target), "old");
}

// A missing parent folder is the caller's error, and the failed write must not create it as a side
// effect.
TEST(AtomicWrite, MissingFolderIsNotCreated) {
  testing::TempDir dir;
  auto r = write_file_atomically(dir.path() / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

TEST(AtomicWrite, PrivateModeHidesTheFileFromOthers) {
  testing::TempDir dir;
  const auto target = dir.path() / "install.json";
  ASSERT_TRUE(write_file_atomically(target, "secret", kPrivateFileMode));
  // The comparison is exact, so any group or other bit fails it. It looks at the target after the
  // rename, where the temporary file's mode has to survive.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace palvorin::store
