/*
 * Runs the choice of the data folder, and the move from the roaming folder R to the local folder
 * L, on real temporary folders and compares what is on disk afterwards with exact expected trees
 * and record texts. Most move tests put files in place, set hooks on a ScriptedFileOps that refuse
 * chosen renames, copies or deletions, and then call start() once or twice. The tests on base
 * folders, links and file systems use the real file operations, and the last two run the helper
 * program as separate processes. Locks gathered in a HeldLocks show whether R is still in use
 * after a start.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fake/scripted_file_ops.hpp"
#include "store/data_folder.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace palvorin::store {
namespace {

using Files = std::map<std::string, std::string>;

// Every file the tests make carries this last-write time, so that records
// are exact texts; the nanoseconds show that copies keep it whole.
constexpr timespec kStamp{1'700'000'000, 123'456'789};
// kStamp as one count of nanoseconds, the form the record uses: 1700000000 s times 10^9 plus
// 123456789. Both constants have to change together.
constexpr char kStampNanos[] = "1700000000123456789";

using testing::read_all;

// Writes the file first and stamps it afterwards: the stream is a temporary that closes at the end
// of its statement, so no late flush can replace kStamp with the current time.
void put(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  const timespec times[2] = {kStamp, kStamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Uses lstat, so a link would give its own time and not that of its target.
timespec modified_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mtim;
}

// The files under `root` with their content; the lock files left out.
Files tree(const fs::path& root) {
  Files out;
  std::error_code ec;
  // A root that does not exist sets ec and gives an empty map, the same result as an empty folder.
  // Tests that need the folder itself gone have to check that separately.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders are not entered in the map, so an empty folder left behind does not show in a
    // comparison.
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    // The whole relative path is compared, so lock files are skipped only directly under the root;
    // one of the same name deeper down would be listed.
    if (rel == kMovingLockName || rel == kRoamingInUseLockName) continue;
    out[rel] = read_all(it->path());
  }
  return out;
}

// Builds the record text byte for byte as the program writes it, with kStampNanos as the time of
// every entry. An empty list stays on one line as "[]", while {{"a.txt", 3}} gives one indented
// object with path, len and modified.
std::string record_of(std::initializer_list<std::pair<const char*, std::size_t>> leftovers) {
  if (leftovers.size() == 0) return "{\n  \"leftovers\": []\n}";
  std::string s = "{\n  \"leftovers\": [";
  // The first entry follows a bare line break, later ones a comma and a line break, so no comma
  // trails the last entry.
  const char* sep = "\n";
  for (const auto& [path, len] : leftovers) {
    s += sep;
    s += "    {\n      \"path\": \"" + std::string(path) +
         "\",\n      \"len\": " + std::to_string(len) + ",\n      \"modified\": " + kStampNanos +
         "\n    }";
    sep = ",\n";
  }
  return s + "\n  ]\n}";
}

// The two application-data folders of one test, both parents present.
struct Folders {
  // Members are initialised in the order they are declared: the parents need tmp, R and L need the
  // parents, and env needs the parents again. Reordering them would read unset paths.
  testing::TempDir tmp;
  fs::path roaming_parent = tmp.path() / "roaming";
  fs::path local_parent = tmp.path() / "local";
  fs::path R = roaming_parent / kAppIdentifier;
  fs::path L = local_parent / kAppIdentifier;
  platform::Env env = platform::fixed_env(
      {{"APPDATA", roaming_parent.string()}, {"LOCALAPPDATA", local_parent.string()}});
  HeldLocks held;        // the locks the program under test keeps
  HeldLocks other_held;  // locks of "another instance"

  // R and L themselves are not created, so a test that puts nothing into them begins like a fresh
  // install.
  Folders() {
    fs::create_directories(roaming_parent);
    fs::create_directories(local_parent);
  }
  // Every start of one test shares `held`, so its size afterwards covers all starts made so far.
  fs::path start(platform::FileOps& ops) { return init_data_folder(env, ops, held); }
  fs::path start() {
    platform::ScriptedFileOps ops;
    return start(ops);
  }
};

// Result for a hook: the given errno for one chosen file, 0 for the rest. A hook returning 0 lets
// the real operation go ahead.
int refuse_for(const fs::path& from, const fs::path& file, int err) {
  return from == file ? err : 0;
}

// The first start could not delete R/a.txt (held open elsewhere): it stays
// recorded as a leftover.
void copy_a_and_keep_it(Folders& f) {
  // Two files, so that one takes the copying path while sub/b.txt is moved by an ordinary rename
  // in the same start.
  put(f.R / "a.txt", "AAA");
  put(f.R / "sub" / "b.txt", "BB");
  platform::ScriptedFileOps ops;
  // EXDEV is what a rename across file systems reports; it makes the move fall back to copying
  // a.txt.
  ops.on_rename = [&](const fs::path& from, const fs::path&) {
    return refuse_for(from, f.R / "a.txt", EXDEV);
  };
  ops.on_remove = [&](const fs::path& file) { return refuse_for(file, f.R / "a.txt", EBUSY); };
  // This is a complete start with its own ops. The caller's ops are untouched, and the start the
  // caller makes next is already the second one.
  ASSERT_EQ(f.start(ops), f.L);
  // Three tries to delete the file have two pauses between them, hence two entries of 250 ms.
  ASSERT_EQ(ops.pauses, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250)));
}

// One row of MoveScenarios: `arrange` prepares the folders and may set hooks on the same ops that
// the checked start then uses.
struct Scenario {
  const char* name;
  std::function<void(Folders&, platform::ScriptedFileOps&)> arrange;
  // Whether the start has to return L; otherwise it has to return R.
  bool uses_local;
  Files local;    // files in L afterwards, lock files left out
  Files roaming;  // files in R afterwards
  // Exact content of the record in L; nullopt means that no record may exist, which leaves the
  // move to be tried again.
  std::optional<std::string> record;
  // One lock is expected in the rows where R stays in use and none where L is used.
  std::size_t held_locks = 0;
};

TEST(DataFolder, MoveScenarios) {
  const Scenario scenarios[] = {
      {"fresh install",
       [](Folders&, auto&) {},
       true,
       {{kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"roaming folder used by another running instance",
       [](Folders& f, auto&) {
         put(f.R / "settings.json", "{}");
         fs::create_directories(f.L);
         // A flock lock belongs to the open file description, not to the process. This separate
         // open therefore conflicts with the program's own attempt just as a second process would.
         const int fd = ::open((f.L / kRoamingInUseLockName).c_str(), O_WRONLY | O_CREAT, 0666);
         ASSERT_EQ(::flock(fd, LOCK_SH), 0);
         // The descriptor has to stay open until after the start, because closing it would release
         // the lock.
         f.other_held.keep(fd);
       },
       false,
       {},
       {{"settings.json", "{}"}},
       std::nullopt,
       1},
      {"nested folders are moved and the roaming folder removed",
       [](Folders& f, auto&) {
         put(f.R / "a" / "b" / "c.txt", "c");
         put(f.R / "a" / "d.txt", "d");
         put(f.R / "e.txt", "e");
         // Folders without files: they do not show in tree(), but R could not be removed if they
         // were left in it.
         fs::create_directories(f.R / "leer" / "innen");
       },
       true,
       {{"a/b/c.txt", "c"}, {"a/d.txt", "d"}, {"e.txt", "e"}, {kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"a file that cannot be renamed is copied, then deleted from R",
       [](Folders& f, auto& ops) {
         put(f.R / "a.txt", "AAA");
         // The hook runs after arrange has returned. It may keep a reference to f because the
         // loop's Folders lives until the end of the round.
         ops.on_rename = [&](const fs::path& from, const fs::path&) {
           return refuse_for(from, f.R / "a.txt", EXDEV);
         };
       },
       true,
       {{"a.txt", "AAA"}, {kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"a copied file that cannot be deleted three times stays recorded",
       [](Folders& f, auto& ops) {
         // The first start leaves a.txt in both folders and in the record; the hook below makes
         // the second start fail to delete it as well, so the entry has to survive.
         copy_a_and_keep_it(f);
         ops.on_remove = [&](const fs::path& file) {
           return refuse_for(file, f.R / "a.txt", EBUSY);
         };
       },
       true,
       {{"a.txt", "AAA"}, {"sub/b.txt", "BB"}, {kMoveRecordName, record_of({{"a.txt", 3}})}},
       {{"a.txt", "AAA"}},
       record_of({{"a.txt", 3}})},
      {"a recorded leftover is deleted on a later start",
       [](Folders& f, auto&) { copy_a_and_keep_it(f); },
       true,
       {{"a.txt", "AAA"}, {"sub/b.txt", "BB"}, {kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"a leftover changed after the move is dropped, untouched",
       [](Folders& f, auto&) {
         // The record now holds length 3 and kStamp for a.txt. The new text has 9 bytes in UTF-8
         // and put() gives it the same time again, so the length alone has to reveal the change.
         copy_a_and_keep_it(f);
         put(f.R / "a.txt", "geändert");
       },
       true,
       {{"a.txt", "AAA"}, {"sub/b.txt", "BB"}, {kMoveRecordName, record_of({})}},
       {{"a.txt", "geändert"}},
       record_of({})},
      {"names taken in L are kept as .before-move and .before-move-1",
       [](Folders& f, auto&) {
         // "alt" has to make way for "neu", but .before-move is already taken by "älter", so it
         // gets the next free name, .before-move-1. No earlier backup is overwritten.
         put(f.R / "settings.json", "neu");
         put(f.L / "settings.json", "alt");
         put(f.L / "settings.json.before-move", "älter");
       },
       true,
       {{"settings.json", "neu"},
        {"settings.json.before-move", "älter"},
        {"settings.json.before-move-1", "alt"},
        {kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"an invalid record counts as a finished move",
       [](Folders& f, auto&) {
         // Had the move been run again, settings.json would have gone to L. It stays in R, and the
         // unreadable record is neither replaced nor removed.
         put(f.R / "settings.json", "{}");
         put(f.L / kMoveRecordName, "{kaputt");
       },
       true,
       {{kMoveRecordName, "{kaputt"}},
       {{"settings.json", "{}"}},
       "{kaputt"},
      {"an interrupted move is put into place on the next start",
       [](Folders& f, auto&) {
         // The record is already there while files are still staged, so a record alone must not
         // stop the start from finishing the staging.
         put(f.L / kMoveRecordName, record_of({}));
         put(f.L / kStagingName / "moved" / "x" / "y.txt", "y");
         put(f.L / kStagingName / "copied" / "z.txt", "z");
         // An unfinished copy: it is expected nowhere afterwards, so it has to go with the staging
         // folder and never reach L.
         put(f.L / kStagingName / "part", "halb");
         // Takes the place of the staged z.txt, so resuming has to keep it aside as
         // z.txt.before-move first.
         put(f.L / "z.txt", "alt");
       },
       true,
       {{"x/y.txt", "y"},
        {"z.txt", "z"},
        {"z.txt.before-move", "alt"},
        {kMoveRecordName, record_of({})}},
       {},
       record_of({})},
      {"a file back in R after it was staged is staged twice: the staging is rolled back",
       [](Folders& f, auto&) {
         // The same name exists both staged and in R, with different content. Rolling back must
         // lose neither: the file in R keeps its name and the staged one returns beside it as
         // a.txt.before-move.
         put(f.L / kStagingName / "moved" / "a.txt", "gestaged");
         put(f.R / "a.txt", "zurück");
       },
       false,
       {},
       {{"a.txt", "zurück"}, {"a.txt.before-move", "gestaged"}},
       std::nullopt,
       1},
      {"a failed staging is rolled back and R stays in use",
       [](Folders& f, auto& ops) {
         put(f.R / "a.txt", "a");
         put(f.R / "b.txt", "b");
         // The second file's rename is refused and its copy fails too, after
         // the first one was already moved.
         ops.on_rename = [&f, n = 0](const fs::path& from, const fs::path&) mutable {
           // Counts only renames that start directly in R, so the refusal hits the second file
           // whichever of the two comes first, and the renames that bring files back from staging
           // are not counted.
           return from.parent_path() == f.R && ++n == 2 ? EXDEV : 0;
         };
         ops.on_copy = [](const fs::path&, const fs::path&) { return EIO; };
       },
       false,
       {},
       {{"a.txt", "a"}, {"b.txt", "b"}},
       std::nullopt,
       1},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Folders f;
    platform::ScriptedFileOps ops;
    s.arrange(f, ops);
    // A failed ASSERT inside arrange leaves only that function. Without this check the start would
    // run on folders that are half prepared.
    if (::testing::Test::HasFatalFailure()) continue;
    EXPECT_EQ(f.start(ops), s.uses_local ? f.L : f.R);
    EXPECT_EQ(tree(f.L), s.local);
    EXPECT_EQ(tree(f.R), s.roaming);
    // Holds for every row, whether the move was finished, resumed or rolled back: a staging folder
    // left behind would be taken up again by the next start.
    EXPECT_FALSE(fs::exists(f.L / kStagingName));
    // tree() gives the same empty map for an empty and for a missing folder, so the removal of R
    // is checked here.
    if (s.roaming.empty()) {
      EXPECT_FALSE(fs::exists(f.R));
    }
    if (s.record) {
      EXPECT_EQ(read_all(f.L / kMoveRecordName), *s.record);
    } else {
      EXPECT_FALSE(fs::exists(f.L / kMoveRecordName));
    }
    EXPECT_EQ(f.held.size(), s.held_locks);
  }
}

// Putting staged files into place tries every rename 20 times with a 250 ms
// pause between tries; the files stay staged for the next start.
TEST(DataFolder, ResumeGivesUpAfterTwentyTries) {
  // The two cases fail at different renames: with `taken_in_local` the file in L has to be moved
  // aside before the staged one can follow, and the error text tells which step gave up.
  struct Case {
    const char* name;
    bool taken_in_local;
    const char* failure;
  };
  for (const Case c : {Case{"the staged file cannot be put in place", false,
                            "cannot put the file in place"},
                       Case{"the file in its place cannot be kept aside", true,
                            "cannot keep the file there"}}) {
    SCOPED_TRACE(c.name);
    Folders f;
    put(f.L / kStagingName / "moved" / "a.txt", "neu");
    if (c.taken_in_local) put(f.L / "a.txt", "alt");
    platform::ScriptedFileOps ops;
    ops.on_rename = [](const fs::path&, const fs::path&) { return EBUSY; };
    // Calls the resuming step on its own, so that its error can be read; init_data_folder returns
    // just a path.
    const auto resumed = FolderMove(ops, f.held).resume_staged_move(f.L);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().text, c.failure);
    // Twenty tries have 19 pauses between them, 4.75 s in all. The list covers the whole call, so
    // giving up on one file ends the resuming without further tries.
    EXPECT_EQ(ops.pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(250)));
    EXPECT_EQ(read_all(f.L / kStagingName / "moved" / "a.txt"), "neu");
  }
}

TEST(DataFolder, CopiesKeepTheLastWriteTimeToTheNanosecond) {
  Folders f;
  put(f.R / "tief" / "a.wav", std::string(100000, 'x'));
  platform::ScriptedFileOps ops;
  // Refusing the rename forces a real copy of the content, which is where the time could get lost;
  // a rename would keep it anyway.
  ops.on_rename = [&](const fs::path& from, const fs::path&) {
    return from.parent_path() == f.R / "tief" ? EXDEV : 0;
  };
  // Keeping the original from being deleted leaves it as a leftover, so the record shows its
  // length and time too.
  ops.on_remove = [&](const fs::path& file) {
    return file.parent_path() == f.R / "tief" ? EBUSY : 0;
  };
  ASSERT_EQ(f.start(ops), f.L);
  const timespec t = modified_of(f.L / "tief" / "a.wav");
  EXPECT_EQ(t.tv_sec, kStamp.tv_sec);
  EXPECT_EQ(t.tv_nsec, kStamp.tv_nsec);
  EXPECT_EQ(read_all(f.L / kMoveRecordName), record_of({{"tief/a.wav", 100000}}));
}

TEST(DataFolder, LeftoverPathsOutsideTheRoamingFolderAreNeverDeleted) {
  Folders f;
  put(f.R / "ok.txt", "123");
  // Same length and time as its entries in the record below, so nothing but the check of the path
  // can keep this file from being deleted.
  put(f.tmp.path() / "draussen.txt", "123");
  // Creates L as well; the stream below does not create folders and would otherwise write nothing.
  put(f.L / kMoveRecordName, "");
  const std::string abs = (f.tmp.path() / "draussen.txt").string();
  // Four entries: one climbing from R up to the temporary folder, one absolute, one empty and one
  // valid. They are written by hand because the program itself records paths relative to R.
  std::ofstream(f.L / kMoveRecordName)
      << R"({"leftovers":[{"path":"../../draussen.txt","len":3,"modified":)" << kStampNanos << "},"
      << R"({"path":")" << abs << R"(","len":3,"modified":)" << kStampNanos << "},"
      << R"({"path":"","len":3,"modified":)" << kStampNanos << "},"
      << R"({"path":"ok.txt","len":3,"modified":)" << kStampNanos << "}]}";

  EXPECT_EQ(f.start(), f.L);
  EXPECT_TRUE(fs::exists(f.tmp.path() / "draussen.txt"));
  // ok.txt was deleted as a valid leftover, and R, empty after that, was removed.
  EXPECT_FALSE(fs::exists(f.R));
  EXPECT_EQ(read_all(f.L / kMoveRecordName), record_of({}));

  EXPECT_TRUE(is_safe_leftover_path("a/b.txt"));
  // Two dots inside a name are harmless; only a whole path component ".." is refused, even in
  // "a/..", which would lead back to R itself.
  EXPECT_TRUE(is_safe_leftover_path("a..b/c.txt"));
  for (const char* bad : {"", "/etc/passwd", "..", "a/../../b", "a/.."})
    EXPECT_FALSE(is_safe_leftover_path(bad)) << bad;
}

TEST(DataFolder, WhichFolderWhenNotBothAreKnown) {
  testing::TempDir tmp;
  HeldLocks held;
  // Each call sees just the variables passed to it, so HOME and the XDG variables of the machine
  // cannot affect the result.
  const auto choose = [&](std::map<std::string, std::string, std::less<>> vars) {
    return init_data_folder(platform::fixed_env(std::move(vars)), platform::real_file_ops(), held);
  };
  const std::string l = (tmp.path() / "l").string(), r = (tmp.path() / "r").string();
  EXPECT_EQ(choose({{"LOCALAPPDATA", l}}), fs::path(l) / kAppIdentifier);
  EXPECT_EQ(choose({{"APPDATA", r}}), fs::path(r) / kAppIdentifier);
  // With no folder known at all, the result is a relative path, which depends on the working
  // directory.
  EXPECT_EQ(choose({}), fs::path(kAppIdentifier));
  EXPECT_FALSE(fs::exists(tmp.path() / "l"));  // nothing is created or moved

  // Both variables naming the same folder: nothing to move, R is used.
  fs::create_directories(fs::path(l) / kAppIdentifier);
  // This file would show a move of the folder into itself: it has to stay under its name, and no
  // record may appear.
  std::ofstream(fs::path(l) / kAppIdentifier / "settings.json") << "{}";
  EXPECT_EQ(choose({{"LOCALAPPDATA", l}, {"APPDATA", l}}), fs::path(l) / kAppIdentifier);
  EXPECT_TRUE(fs::exists(fs::path(l) / kAppIdentifier / "settings.json"));
  EXPECT_FALSE(fs::exists(fs::path(l) / kAppIdentifier / kMoveRecordName));
}

// Tells whether two paths lie on one file system; 0 stands for a path that cannot be examined.
dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Across two file systems no rename works: every file is copied. Links stay
// links, their targets never followed, whatever those are; and every
// original goes once its copy is in place, a name that is not UTF-8 too.
TEST(DataFolder, AMoveAcrossFileSystemsKeepsLinksAndOddNames) {
  testing::TempDir local_side;
  if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(local_side.path()))
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  testing::TempDir roaming_side("/dev/shm");
  const fs::path R = roaming_side.path() / kAppIdentifier, L = local_side.path() / kAppIdentifier;
  // 0xff never occurs in UTF-8 and 0xc3 needs a continuation byte after it, so the name cannot be
  // converted to text without loss.
  const std::string big(100000, 'x'), odd_name = "Notiz\xff\xc3.txt";
  put(R / "gross.wav", big);
  put(R / "ordner" / "a.txt", "A");
  put(R / odd_name, "12");
  // Three kinds of link: relative to a file, absolute to nothing, and to a folder. Following them
  // would copy content twice, fail, or walk into the folder again.
  fs::create_symlink("gross.wav", R / "kurz");
  fs::create_symlink("/nirgends/da", R / "ordner" / "tot");
  fs::create_directory_symlink("ordner", R / "zum-ordner");
  HeldLocks held;
  const auto env = platform::fixed_env({{"APPDATA", roaming_side.path().string()},
                                        {"LOCALAPPDATA", local_side.path().string()}});

  // The first start does the move; the second has to find it finished and leave everything as it
  // is.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(init_data_folder(env, platform::real_file_ops(), held), L);
    EXPECT_EQ(read_all(L / "gross.wav"), big);
    EXPECT_EQ(read_all(L / "ordner" / "a.txt"), "A");
    EXPECT_EQ(read_all(L / odd_name), "12");
    for (const auto& [link, target] : {std::pair{"kurz", "gross.wav"},
                                       std::pair{"ordner/tot", "/nirgends/da"},
                                       std::pair{"zum-ordner", "ordner"}}) {
      // Asks about the link itself, since exists() would follow it and report the dead link as
      // missing. It has to be an ASSERT because read_symlink throws on anything that is not a
      // link.
      ASSERT_TRUE(fs::is_symlink(L / link)) << link;
      EXPECT_EQ(fs::read_symlink(L / link), target);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(R)));
    EXPECT_EQ(read_all(L / kMoveRecordName), record_of({}));
    EXPECT_EQ(held.size(), 0u);
  }
}

// A user who never had ~/.local/share or ~/.config (or the folders that the
// XDG variables name) gets them, private, and the local folder from the first
// start on; folders that exist keep their mode.
TEST(DataFolder, AFreshUserGetsTheLocalFolderAtOnce) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    // A function, because the temporary folder it builds its paths from exists only once the loop
    // has reached the case.
    std::function<Vars(const fs::path&)> env;
    const char* local_base;                  // relative to the temporary folder
    std::vector<const char*> private_folders;  // created with mode 0700
  };
  const Case cases[] = {
      {"only HOME", [](const fs::path& t) { return Vars{{"HOME", t.string()}}; },
       ".local/share", {".local", ".local/share", ".config"}},
      {"XDG folders named but missing",
       [](const fs::path& t) {
         return Vars{{"HOME", (t / "home").string()},
                     {"XDG_DATA_HOME", (t / "d" / "daten").string()},
                     {"XDG_CONFIG_HOME", (t / "k").string()}};
       },
       "d/daten", {"d", "d/daten", "k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    HeldLocks held;
    const auto env = platform::fixed_env(c.env(tmp.path()));
    const fs::path L = tmp.path() / c.local_base / kAppIdentifier;

    EXPECT_EQ(init_data_folder(env, platform::real_file_ops(), held), L);
    // Parents created on the way count too: .local has to be private as well as .local/share.
    for (const char* folder : c.private_folders)
      EXPECT_EQ(testing::mode_of(tmp.path() / folder), 0700u) << folder;
    EXPECT_EQ(held.size(), 0u);  // the roaming folder is not in use

    // Written between the two starts, so the second one shows that it keeps data already in L.
    put(L / "settings.json", "{}");
    EXPECT_EQ(init_data_folder(env, platform::real_file_ops(), held), L);
    EXPECT_EQ(tree(L), (Files{{"settings.json", "{}"}, {kMoveRecordName, record_of({})}}));
    EXPECT_FALSE(fs::exists(L / kStagingName));
  }

  // An existing base folder keeps its mode.
  testing::TempDir tmp;
  HeldLocks held;
  fs::create_directory(tmp.path() / ".config");
  // Sets 0755 explicitly, because the mode create_directory gives depends on the umask.
  fs::permissions(tmp.path() / ".config", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  init_data_folder(platform::fixed_env({{"HOME", tmp.path().string()}}), platform::real_file_ops(),
                   held);
  EXPECT_EQ(testing::mode_of(tmp.path() / ".config"), 0755u);
}

TEST(DataFolder, WalkAndLeftoverRecords) {
  testing::TempDir tmp;
  put(tmp.path() / "b" / "c" / "d.txt", "d");
  put(tmp.path() / "a.txt", "a");
  fs::create_directory_symlink(tmp.path() / "b", tmp.path() / "link");
  auto tree = walk_folder(tmp.path());
  ASSERT_TRUE(tree);
  // Compared without sorting: a parent has to come before its subfolders. The files are sorted
  // first, as the order within a directory is unspecified.
  EXPECT_EQ(tree->folders, (std::vector<fs::path>{"b", "b/c"}));
  std::vector<fs::path> files = tree->files;
  std::sort(files.begin(), files.end());
  // The link to a folder is listed among the files and not entered, otherwise d.txt would appear a
  // second time under link/c.
  EXPECT_EQ(files, (std::vector<fs::path>{"a.txt", "b/c/d.txt", "link"}));
  // A name that is not UTF-8 is recorded with the replacement character.
  put(tmp.path() / "x\xff\xc3y.txt", "12");
  auto leftover = make_leftover(tmp.path(), "x\xff\xc3y.txt");
  ASSERT_TRUE(leftover);
  // Each of the two invalid bytes becomes one U+FFFD, so the recorded path no longer names the
  // file on disk.
  EXPECT_EQ(leftover->path, "x\uFFFD\uFFFDy.txt");
  EXPECT_EQ(leftover->len, 2u);
  EXPECT_EQ(leftover->modified, 1'700'000'000'123'456'789u);
  EXPECT_FALSE(make_leftover(tmp.path(), "fehlt.txt"));

  auto missing = walk_folder(tmp.path() / "fehlt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

// Runs the helper program with the two folders in its environment.
pid_t spawn_helper(const Folders& f, const fs::path& out, const char* mode) {
  // The complete environment of the child: nothing is inherited, so only the two temporary folders
  // can be chosen.
  std::vector<std::string> env{"APPDATA=" + f.roaming_parent.string(),
                               "LOCALAPPDATA=" + f.local_parent.string()};
  std::vector<char*> envp;
  // envp points into the strings of `env`, which must therefore neither grow nor go away before
  // the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = DATA_FOLDER_HELPER, out_arg = out.string(), mode_arg = mode;
  char* argv[] = {prog.data(), out_arg.data(), mode_arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report it through errno.
  EXPECT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// Gives the exit code, or -1 when the process was ended by a signal, so a crash cannot pass for 0.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataFolder, TwoProcessesStartingAtOnceEndWithOneFolder) {
  Folders f;
  Files expected;
  // Spreads 120 files over seven folders, for example i = 8 as recordings/1/seg8.wav. At 2 ms or
  // more per rename, moving them takes at least 240 ms, long enough for the second process to
  // start meanwhile.
  for (int i = 0; i < 120; ++i) {
    const std::string rel =
        "recordings/" + std::to_string(i % 7) + "/seg" + std::to_string(i) + ".wav";
    put(f.R / rel, "inhalt " + std::to_string(i));
    expected[rel] = "inhalt " + std::to_string(i);
  }
  expected[kMoveRecordName] = record_of({});

  const pid_t a = spawn_helper(f, f.tmp.path() / "a.out", "slow");
  // Both are started before either is waited for; waiting in between would run them one after the
  // other.
  const pid_t b = spawn_helper(f, f.tmp.path() / "b.out", "slow");
  ASSERT_EQ(wait_for(a), 0);
  ASSERT_EQ(wait_for(b), 0);
  EXPECT_EQ(read_all(f.tmp.path() / "a.out"), f.L.string() + "\n");
  EXPECT_EQ(read_all(f.tmp.path() / "b.out"), f.L.string() + "\n");
  // Every file has to arrive once and under its own name: a file staged twice or put in place
  // twice would leave a .before-move copy here.
  EXPECT_EQ(tree(f.L), expected);
  EXPECT_FALSE(fs::exists(f.R));
  EXPECT_FALSE(fs::exists(f.L / kStagingName));
}

TEST(DataFolder, DataDirAndRecordingsDirOfAProcess) {
  Folders f;
  put(f.R / "settings.json", "{}");
  // Any mode but "slow" makes the helper print data_dir() and recordings_dir() on one line each,
  // using the real start of the process.
  const pid_t p = spawn_helper(f, f.tmp.path() / "out", "plain");
  ASSERT_EQ(wait_for(p), 0);
  EXPECT_EQ(read_all(f.tmp.path() / "out"),
            f.L.string() + "\n" + (f.L / "recordings").string() + "\n");
  EXPECT_EQ(read_all(f.L / "settings.json"), "{}");
  // Asking for the recordings folder only names it and does not create it.
  EXPECT_FALSE(fs::exists(f.L / "recordings"));
}

}  // namespace
}  // namespace palvorin::store

