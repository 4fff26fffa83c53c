/*
 * Runs write_meta and read_meta against real folders: the normal round trip, damaged files, failed
 * writes and two writers at once. A write reports failure as a text, while read_meta gives a
 * record or nothing, without a reason. The record's id comes from the folder's name and not from
 * the stored text, so tests that compare whole records use a folder named after the sample's id.
 * Several tests also look for a leftover meta.json.tmp, because a write must not leave one behind
 * whether it succeeds or fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "records/meta.hpp"
#include "records/meta_samples.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::records {
namespace {

namespace fs = std::filesystem;
using palvorin::testing::TempDir;
using testing::full_meta;

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& content) {
  // The unnamed stream closes at the end of this statement, so the content is complete before the
  // caller reads it. The folder must already exist.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A recording's folder, named by its id.
struct RecordingDir {
  TempDir dir;
  fs::path path() const { return dir.path() / full_meta().id; }
  // Members are built before the constructor body runs, so path() can already rely on dir here.
  RecordingDir() { fs::create_directory(path()); }
};

TEST(MetaFile, WritesTheGoldenTextAndReadsItBack) {
  RecordingDir dir;
  ASSERT_TRUE(write_meta(dir.path(), full_meta()));
  const std::string text = slurp(dir.path() / "meta.json");
  EXPECT_EQ(text, testing::golden("meta_full.json"));
  // The text ends with the brace itself, without a line break after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
  // Equal only because the folder bears the sample's id. An empty optional compares unequal to any
  // record, so a failed read fails here too.
  EXPECT_EQ(read_meta(dir.path()), full_meta());
}

TEST(MetaFile, TheIdIsTheFoldersNameWhateverTheFileSays) {
  TempDir dir;
  for (const char* name : {"1000-aaaaaaaa", "1000-bbbbbbbb"}) {
    fs::create_directory(dir.path() / name);
    // Both folders receive the same stored id, which matches neither name, so the checks below can
    // pass only if the name wins.
    ASSERT_TRUE(write_meta(dir.path() / name, full_meta()));
    EXPECT_EQ(read_meta(dir.path() / name)->id, name);
    // Appending an empty part adds a trailing separator, after which the path's last component is
    // empty. The name must still be found.
    EXPECT_EQ(read_meta(dir.path() / name / "")->id, name);
  }
}

// Each row is a meta.json as found on disk and what read_meta makes of it.
TEST(MetaFile, ReadsOrRefusesWholeFiles) {
  // Builds an expected record from the defaults plus one change, so a row names only what differs.
  auto meta = [](auto change) {
    Meta m;
    change(m);
    return std::optional<Meta>(m);
  };
  const std::optional<Meta> none;
  // One default value for each of the 26 members, in their positional order. The closing bracket
  // is left off so that a row can either close the array or add a 27th element.
  const std::string defaults26 =
      R"(["",null,null,0,null,"",false,[],[],null,null,null,null,0,[],[],0,null,null,null,0,0,null,false,false,null)";
  struct Case {
    const char* what;
    std::string text;
    std::optional<Meta> expected;
  };
  // Null suits members that may be absent, but is refused for lists such as words and flags such
  // as failed. Integers must be written without fraction or exponent, so even 1.0 and 1e3 fail. An
  // array may stop early and leaves the remaining members at their defaults, but may not run past
  // 26. Unknown members are skipped, yet their nesting still has to close properly.
  const Case cases[] = {
      {"empty object", "{}", Meta{}},
      {"white space around, trailing line break", " \r\n\t{}\n", Meta{}},
      {"kind null", R"({"kind":null})", Meta{}},
      {"kind as one-member object", R"({"kind":{"meeting":null}})",
       meta([](Meta& m) { m.kind = RecordingKind::Meeting; })},
      {"kind in the wrong case", R"({"kind":"Meeting"})", none},
      {"unknown state", R"({"state":"waiting"})", none},
      {"member given twice, same value", R"({"attempts":2,"attempts":2})", none},
      {"unknown member with nested values", R"({"x":[1,{"a":[null]}],"id":"a"})",
       meta([](Meta& m) { m.id = "a"; })},
      {"unknown member never closes", R"({"x":[1,{"a":2},"id":"a"})", none},
      {"words null", R"({"words":null})", none},
      {"failed null", R"({"failed":null})", none},
      {"text and summary null", R"({"text":null,"summary":null,"context":null,"event":null})", Meta{}},
      {"u32 at its top", R"({"transcribed":4294967295})", meta([](Meta& m) { m.transcribed = 4294967295u; })},
      {"u32 above its top", R"({"transcribed":4294967296})", none},
      {"negative integer", R"({"speakers":-1})", none},
      {"integer with a fraction", R"({"attempts":1.0})", none},
      {"integer with an exponent", R"({"createdAt":1e3})", none},
      {"u64 at its top", R"({"nextTry":18446744073709551615})",
       meta([](Meta& m) { m.nextTry = 18446744073709551615ull; })},
      {"u64 above its top", R"({"nextTry":18446744073709551616})", none},
      {"array of two", R"(["m-1","meeting"])", meta([](Meta& m) {
         m.id = "m-1";
         m.kind = RecordingKind::Meeting;
       })},
      {"array of 26", defaults26 + "]", Meta{}},
      {"array of 27", defaults26 + ",null]", none},
      {"line as object and array", R"({"lines":[{"text":"b","end":2,"start":1,"speaker":"S","x":0},["S",1,2.5,"c"]]})",
       meta([](Meta& m) { m.lines = {{"S", 1, 2, "b"}, {"S", 1, 2.5, "c"}}; })},
      {"line without end", R"({"lines":[{"speaker":"S","start":1,"text":"b"}]})", none},
      {"line as three-element array", R"({"lines":[["S",1,2]]})", none},
      {"line as five-element array", R"({"lines":[["S",1,2,"b",0]]})", none},
      {"speaker pairs", R"({"lastSpeakers":[["A","Sprecher 1"],["B","Sprecher 3"]]})",
       meta([](Meta& m) { m.lastSpeakers = {{"A", "Sprecher 1"}, {"B", "Sprecher 3"}}; })},
      {"speaker pair of three", R"({"lastSpeakers":[["A","B","C"]]})", none},
      {"speaker pair as object", R"({"lastSpeakers":[{"A":"B"}]})", none},
      {"context without field", R"({"context":{"material":"x"}})", none},
      {"summary template null", R"({"summary":{"template":null}})", none},
      {"text after the record", "{} x", none},
      {"second record after the first", "{}{}", none},
      {"not a record", "null", none},
      {"empty file", "", none},
  };
  // Taken by copy because the expected id is replaced with the folder's name below. Rows that set
  // an id therefore prove only that the text is accepted, not which id was read.
  for (auto c : cases) {
    RecordingDir dir;
    put(dir.path() / "meta.json", c.text);
    if (c.expected) c.expected->id = full_meta().id;
    EXPECT_EQ(read_meta(dir.path()), c.expected) << c.what;
  }
}

TEST(MetaFile, NoFileOrNoFolderReadsAsNothing) {
  TempDir dir;
  // A missing file, a missing folder and the refused texts above all give the same empty result.
  EXPECT_FALSE(read_meta(dir.path()));
  EXPECT_FALSE(read_meta(dir.path() / "missing"));
}

TEST(MetaFile, WriteIntoAMissingFolderReportsTheSystemText) {
  TempDir dir;
  auto r = write_meta(dir.path() / "missing", Meta{});
  ASSERT_FALSE(r);
  // Message and number are those of ENOENT on Linux.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Takes the place of the rename call in write_meta and fails the way the system call does, with -1
// and errno set. EACCES is the 13 in the error text expected below.
int refuse_rename(const char*, const char*) {
  errno = EACCES;
  return -1;
}

TEST(MetaFile, FailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  RecordingDir dir;
  Meta old;
  old.id = full_meta().id;
  ASSERT_TRUE(write_meta(dir.path(), old));
  const std::string before = slurp(dir.path() / "meta.json");

  auto r = write_meta(dir.path(), full_meta(), &refuse_rename);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  // Comparing bytes as well as the parsed record shows that the old file was not rewritten, even
  // with equal content.
  EXPECT_EQ(slurp(dir.path() / "meta.json"), before);
  EXPECT_EQ(read_meta(dir.path()), old);
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
}

TEST(MetaFile, TemporaryFileLeftByACrashIsReplacedByTheNextWrite) {
  TempDir dir;
  // If the leftover were opened without being truncated, the surplus x characters would end up
  // behind the new text in meta.json.
  put(dir.path() / "meta.json.tmp", std::string(100000, 'x'));  // longer than the new text
  Meta m;
  m.id = "neu";
  ASSERT_TRUE(write_meta(dir.path(), m));
  EXPECT_EQ(slurp(dir.path() / "meta.json"), meta_text(m));
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
}

// Two writers of one recording, one naming the folder another way; a reader
// in between must only ever see one of the two complete records.
TEST(MetaFile, ConcurrentWritersOfOneRecordingNeverMixTheirFiles) {
  RecordingDir dir;
  // The two records share the folder's id but differ greatly in length, since b has 300 lines. A
  // blend of both would either fail to parse or equal neither.
  Meta a = full_meta();
  Meta b;
  b.id = a.id;
  b.kind = RecordingKind::Dictation;
  for (int i = 0; i < 300; ++i) b.lines.push_back({"Sprecher 9", i * 1.5, i * 1.5 + 1, "eine längere Zeile"});
  // Written before the threads start so that the very first read finds a complete file.
  ASSERT_TRUE(write_meta(dir.path(), a));

  std::atomic<int> writers_left{2};
  std::atomic<int> write_failures{0};
  // Failures are only counted here, and the count is checked after the joins. The writer counts
  // itself out even if its writes failed, so the reading loop below cannot hang on an error.
  auto writer = [&](const fs::path& folder, const Meta& m) {
    for (int i = 0; i < 1000; ++i) {
      if (!write_meta(folder, m)) ++write_failures;
    }
    --writers_left;
  };
  std::thread ta(writer, dir.path(), std::cref(a));
  // The extra "." and trailing separator name the same folder with a different text, so any guard
  // keyed on the unnormalised path would miss the clash. std::cref avoids copying the record,
  // which must then outlive the thread.
  std::thread tb(writer, dir.path() / "." / "", std::cref(b));

  int reads = 0, bad = 0;
  // No ASSERT may stand between starting and joining the threads: its early return would destroy a
  // joinable std::thread, which terminates the program. Bad reads are counted instead.
  while (writers_left > 0) {
    auto r = read_meta(dir.path());
    ++reads;
    if (!r || (*r != a && *r != b)) ++bad;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // Zero bad reads would mean nothing if the writers had finished before the first read.
  EXPECT_GT(reads, 0);
  auto last = read_meta(dir.path());
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
}

}  // namespace
}  // namespace palvorin::records
