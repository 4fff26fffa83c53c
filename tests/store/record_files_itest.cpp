/*
 * Runs the functions that keep history, review counts, team snippets and the seen version against
 * real files in a temporary folder. A test puts raw bytes on disk or calls an updating function,
 * then compares the exact file content, the loader's result, or both. Loaders answer an unusable
 * file with an empty value, while updates of history and review counts first move such a file to a
 * name containing .broken- and then start afresh. No state passes between tests, as each makes its
 * own TempDir.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/record_files.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

namespace fs = std::filesystem;
using records::Entry;
using records::Snippets;

using testing::read_all;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// caller can read the file on the next line. Existing content is replaced.
void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Matches by prefix because the rest of the name is chosen when the file is set aside. Folders are
// found as well as files. Directory order is unspecified, so callers index the result only after
// asserting that it holds one path.
std::vector<fs::path> broken_copies(const fs::path& dir, std::string_view file = "history.json") {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(std::string(file) + ".broken-"))
      out.push_back(e.path());
  }
  return out;
}

// The two read-modify-write files, each with one update and how to see that
// it landed.
struct UpdatedFile {
  // Doubles as the path inside the folder, the prefix for broken_copies and the label in failure
  // output.
  const char* name;
  std::function<void(const fs::path&)> update;
  // Compares the whole loaded value, so anything left over from the old content fails too, not
  // just a lost update.
  std::function<bool(const fs::path&)> holds_update;
};

const UpdatedFile kUpdatedFiles[] = {
    {"history.json",
     [](const fs::path& dir) { (void)add_history_entry(dir, "neu", std::nullopt, 5); },
     [](const fs::path& dir) {
       return load_history(dir) == records::History{{5, "neu", std::nullopt}};
     }},
    {"review.json", [](const fs::path& dir) { record_review_outcome(dir, true, 7); },
     [](const fs::path& dir) { return load_review_state(dir) == records::Counts{7, 1, 0, true}; }},
};

// An entry without an original has no "original" key at all, rather than a null. Quotes are
// escaped, umlauts stay as they are, and the file ends without a newline.
TEST(History, WrittenNewestFirstWithOriginalOnlyWhenKept) {
  testing::TempDir dir;
  ASSERT_TRUE(add_history_entry(dir.path(), "erster", std::nullopt, 1000));
  ASSERT_TRUE(add_history_entry(dir.path(), "Grüße \"zwei\"", std::string("gruesse zwei"), 2000));
  EXPECT_EQ(read_all(dir.path() / "history.json"),
            "[\n  {\n    \"at\": 2000,\n    \"text\": \"Grüße \\\"zwei\\\"\",\n    \"original\": "
            "\"gruesse zwei\"\n"
            "  },\n  {\n    \"at\": 1000,\n    \"text\": \"erster\"\n  }\n]");
  EXPECT_EQ(load_history(dir.path()), (records::History{{2000, "Grüße \"zwei\"", "gruesse zwei"},
                                                        {1000, "erster", std::nullopt}}));
}

TEST(History, ReadsAsEmptyUnlessEveryEntryIsValid) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "history.json";
  EXPECT_TRUE(load_history(dir.path()).empty());
  write(file, R"([{"at":1,"text":"a","original":null}])");
  EXPECT_EQ(load_history(dir.path()), (records::History{{1, "a", std::nullopt}}));
  // In turn: a second entry without "at", a repeated key, a negative time, an object in place of
  // the list, and text after the list. The first case shows that one bad entry also costs the good
  // ones.
  for (const char* bad :
       {R"([{"at":1,"text":"a"},{"text":"b"}])", R"([{"at":1,"text":"a","at":2}])",
        R"([{"at":-1,"text":"a"}])", R"({"at":1,"text":"a"})", R"([] x)"}) {
    write(file, bad);
    EXPECT_TRUE(load_history(dir.path()).empty()) << bad;
  }
}

TEST(History, AHandMadeFileOf250IsCutTo200) {
  testing::TempDir dir;
  records::History hand_made;
  // Counts down because the file is kept newest first.
  for (std::uint64_t i = 250; i >= 1; --i)
    hand_made.push_back({i, "t" + std::to_string(i), std::nullopt});
  // Written directly, since add_history_entry would never let the file grow past 200 entries.
  write(dir.path() / "history.json", records::to_json(hand_made));

  ASSERT_TRUE(add_history_entry(dir.path(), "neu", std::nullopt, 999));
  const auto history = load_history(dir.path());
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front().text, "neu");
  EXPECT_EQ(history[1].at, 250u);
  // One new entry leaves room for 199 old ones: 250 down to 250 - 199 + 1 = 52.
  EXPECT_EQ(history.back().at, 52u);  // the 199 newest of the old ones stay

  // The file is now exactly at the limit, so one entry in means one out: 52 goes and 53 becomes
  // the last.
  ASSERT_TRUE(add_history_entry(dir.path(), "noch", std::nullopt, 1000));
  EXPECT_EQ(load_history(dir.path()).size(), 200u);
  EXPECT_EQ(load_history(dir.path()).back().at, 53u);
}

// An add reads, changes and rewrites the whole file, so two overlapping adds without a lock would
// drop an entry. The 2 x 50 entries stay below the limit of 200, so a missing one can't be blamed
// on the cut.
TEST(History, TwoThreadsAddingAtOnceLoseNothing) {
  testing::TempDir dir;
  auto add = [&](std::uint64_t base) {
    for (std::uint64_t i = 0; i < 50; ++i)
      ASSERT_TRUE(add_history_entry(dir.path(), "x", std::nullopt, base + i));
  };
  std::thread a(add, 1000), b(add, 2000);
  a.join();
  b.join();
  std::vector<std::uint64_t> seen;
  for (const auto& e : load_history(dir.path())) seen.push_back(e.at);
  // How the threads interleave is open, so only the set of times is compared. The ranges 1000 to
  // 1049 and 2000 to 2049 don't overlap.
  std::sort(seen.begin(), seen.end());
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 50; ++i) expected.push_back(1000 + i);
  for (std::uint64_t i = 0; i < 50; ++i) expected.push_back(2000 + i);
  EXPECT_EQ(seen, expected);
}

TEST(History, ABrokenFileIsSetAsideNotOverwritten) {
  testing::TempDir dir;
  const std::string broken = "[{\"at\":1,\"text\":\"wichtig\"},";  // cut off mid-write
  write(dir.path() / "history.json", broken);

  // The add succeeds although the old content can't be parsed; the new file then holds just the
  // new entry.
  ASSERT_TRUE(add_history_entry(dir.path(), "neu", std::nullopt, 5));
  const auto aside = broken_copies(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_all(aside[0]), broken);
  EXPECT_EQ(load_history(dir.path()), (records::History{{5, "neu", std::nullopt}}));

  // A second broken file does not replace the first one set aside.
  write(dir.path() / "history.json", "kaputt");
  ASSERT_TRUE(add_history_entry(dir.path(), "neu2", std::nullopt, 6));
  EXPECT_EQ(broken_copies(dir.path()).size(), 2u);
}

// A file that exists but cannot be read is set aside like a broken one, so
// that neither its content nor the update is lost.
TEST(RecordFiles, AFolderInTheFilesPlaceIsSetAside) {
  for (const auto& f : kUpdatedFiles) {
    SCOPED_TRACE(f.name);
    testing::TempDir dir;
    fs::create_directory(dir.path() / f.name);
    // The inner file shows that the folder was moved with its content, not deleted or emptied.
    write(dir.path() / f.name / "inside", "x");
    f.update(dir.path());
    const auto aside = broken_copies(dir.path(), f.name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0] / "inside"), "x");
    EXPECT_TRUE(f.holds_update(dir.path()));
  }
}

TEST(RecordFiles, AFileWithoutReadPermissionIsSetAside) {
  // Permission bits don't stop root from reading, so the file would count as valid and nothing
  // would be set aside.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  for (const auto& f : kUpdatedFiles) {
    SCOPED_TRACE(f.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / f.name;
    write(file, "[]");  // valid for both, were it readable
    fs::permissions(file, fs::perms::none);
    f.update(dir.path());
    const auto aside = broken_copies(dir.path(), f.name);
    ASSERT_EQ(aside.size(), 1u);
    // Renaming keeps the mode, so the copy is still unreadable until the owner gets read
    // permission back.
    fs::permissions(aside[0], fs::perms::owner_read);
    EXPECT_EQ(read_all(aside[0]), "[]");
    EXPECT_TRUE(f.holds_update(dir.path()));
  }
  // When even setting aside is refused, the failure is reported.
  testing::TempDir dir;
  write(dir.path() / "history.json", "[]");
  fs::permissions(dir.path() / "history.json", fs::perms::none);
  // Without write permission on the folder no name in it can be changed, which blocks the rename.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = add_history_entry(dir.path(), "neu", std::nullopt, 5);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave a
  // folder that can't be cleaned up.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST(History, AFailedWriteIsReported) {
  testing::TempDir dir;
  auto r = add_history_entry(dir.path() / "fehlt", "neu", std::nullopt, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Review, OutcomesUpdateTheCounts) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "review.json";
  EXPECT_EQ(load_review_state(dir.path()), records::Counts{});

  record_review_outcome(dir.path(), true, 100);
  EXPECT_EQ(load_review_state(dir.path()), (records::Counts{100, 1, 0, true}));
  // The time of the first success stays at 100 while the count goes from 1 to 2. The failure below
  // changes only lastErrorAt and lastOk.
  record_review_outcome(dir.path(), true, 200);
  EXPECT_EQ(load_review_state(dir.path()), (records::Counts{100, 2, 0, true}));
  record_review_outcome(dir.path(), false, 300);
  EXPECT_EQ(
      read_all(file),
      "{\n  \"firstOkAt\": 100,\n  \"ok\": 2,\n  \"lastErrorAt\": 300,\n  \"lastOk\": false\n}");

  // The largest 32-bit unsigned value: one more success must leave it there instead of wrapping to
  // 0. The absent firstOkAt reads as 0, so this success sets it to 400.
  write(file, R"({"ok":4294967295})");
  record_review_outcome(dir.path(), true, 400);
  EXPECT_EQ(load_review_state(dir.path()), (records::Counts{400, 4294967295u, 0, true}));

  // One member of the wrong type resets the whole state, and the next outcome counts from zero.
  write(file, R"({"ok":"drei"})");
  EXPECT_EQ(load_review_state(dir.path()), records::Counts{});
  record_review_outcome(dir.path(), false, 500);
  EXPECT_EQ(load_review_state(dir.path()), (records::Counts{0, 0, 500, false}));
}

TEST(TeamSnippets, SavedOnlyWhenChangedAndRemovedWhenEmpty) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "team-snippets.json";
  const Snippets list{{"mfg", "Mit freundlichen Grüßen"}, {"adr", "Hauptstraße 1"}};
  save_team_snippets(dir.path(), list);
  EXPECT_EQ(read_all(file),
            "[\n  {\n    \"cue\": \"mfg\",\n    \"text\": \"Mit freundlichen Grüßen\"\n  },\n"
            "  {\n    \"cue\": \"adr\",\n    \"text\": \"Hauptstraße 1\"\n  }\n]");
  EXPECT_EQ(load_team_snippets(dir.path()), list);

  // An old modification time shows whether the file was written again.
  const fs::file_time_type old = fs::last_write_time(file) - std::chrono::hours(1);
  // An hour back, so that even a rewrite within the same clock tick would show.
  fs::last_write_time(file, old);
  save_team_snippets(dir.path(), list);
  EXPECT_EQ(fs::last_write_time(file), old);

  // Order is part of the content: the same two snippets swapped count as a change.
  const Snippets swapped{list[1], list[0]};
  save_team_snippets(dir.path(), swapped);
  EXPECT_NE(fs::last_write_time(file), old);
  EXPECT_EQ(load_team_snippets(dir.path()), swapped);

  save_team_snippets(dir.path(), {});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(load_team_snippets(dir.path()).empty());
  save_team_snippets(dir.path(), {});  // a missing file is fine
}

TEST(TeamSnippets, ABadFileReadsAsEmpty) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "team-snippets.json";
  for (const char* bad : {R"([{"cue":"a","text":"b"},{"cue":"c"}])",
                          R"([{"cue":"a","text":"b"}] [])", R"({"cue":"a","text":"b"})"}) {
    write(file, bad);
    EXPECT_TRUE(load_team_snippets(dir.path()).empty()) << bad;
  }
  // A snippet may also be a pair given by position. In the object form unknown keys are ignored
  // and key order doesn't matter.
  write(file, R"([["a","b"],{"id":3,"text":"d","cue":"c"}])");
  EXPECT_EQ(load_team_snippets(dir.path()), (Snippets{{"a", "b"}, {"c", "d"}}));
}

TEST(SeenVersion, HoldsExactlyTheVersionWrittenInPlace) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "seen-version.txt";
  // Longer than the version text, so a write that failed to truncate would leave a tail behind.
  write(file, "a much longer previous content");
  write_seen_version(dir.path(), "1.3.10");
  EXPECT_EQ(read_all(file), "1.3.10");
  write_seen_version(dir.path() / "fehlt", "1.3.10");  // dropped, no crash
}

}  // namespace
}  // namespace palvorin::store
