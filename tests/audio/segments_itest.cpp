/*
 * Exercises recordings on a real file system, from the samples written to disk to the folders that
 * hold them. A writer appends to a part file, cuts it into numbered segments and adds one line per
 * finished segment to segments.txt. That list and the files on disk together decide where a
 * resumed recording continues. Further tests cover repairing the list, a disk that fills up, and
 * looking up, listing, discarding and emptying recording folders.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "records/meta.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

using palvorin::testing::names_in;
using palvorin::testing::read_all;
using palvorin::testing::TempDir;
using palvorin::testing::write_all;

// Writes `seconds` of a constant level in the recording thread's 250 ms chunks.
void write_constant(SegmentWriter& w, float value, double seconds) {
  const auto total = static_cast<std::size_t>(seconds * 16000);
  const std::vector<float> chunk(4000, value);
  for (std::size_t at = 0; at < total; at += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), total - at);
    // An ASSERT returns only from the function it stands in, and needs that function to return
    // void. A failed write therefore ends this helper, not the calling test.
    ASSERT_TRUE(write_part_samples(w, std::span(chunk).first(n)));
  }
}

// Reads the samples after the header. The file must be at least kWavHeaderBytes long, because the
// subtraction is unsigned and would wrap.
std::vector<std::int16_t> data_of(const std::string& wav) {
  std::vector<std::int16_t> out((wav.size() - kWavHeaderBytes) / 2);
  std::memcpy(out.data(), wav.data() + kWavHeaderBytes, out.size() * 2);
  return out;
}

// The header for n samples as a string, to compare with a file's first 44 bytes or to build a file
// from.
std::string header_text(std::uint32_t n) {
  const auto h = wav_header_16k(n);
  return std::string(h.begin(), h.end());
}

// Switches the process locale for one scope. The destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class ScopedLocale {
 public:
  // The pointer from setlocale may be overwritten by the next call, so the old name is copied into
  // a string before the locale changes.
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    active_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

// Constant loud audio offers no quiet place to cut, so the cut comes at the 35 s limit: 35 * 16000
// = 560000 samples. The German locale writes decimals with a comma, while the list must keep its
// point or it could not be read back.
TEST(SegmentWriter, CutsLoudAudioAtThirtyFiveSecondsInAnyLocale) {
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    ScopedLocale scoped(locale);
    ASSERT_TRUE(scoped.active()) << locale << " is missing (scripts/setup installs it)";
    TempDir dir;
    auto w = new_segment_writer(dir.path() / "rec");
    ASSERT_TRUE(w);
    write_constant(*w, 0.5f, 35.0);
    EXPECT_EQ(read_all(dir.path() / "rec" / "segments.txt"), "0 35.000\n") << locale;
    EXPECT_EQ(read_all(dir.path() / "rec" / "seg-00000.wav").size(), 44U + 2 * 560000) << locale;
    // After a cut no file is open. The next part file is made only when another sample arrives.
    EXPECT_FALSE(w->part_file);
    const std::vector<float> one{0.5f};
    ASSERT_TRUE(write_part_samples(*w, one));
    EXPECT_EQ(names_in(dir.path() / "rec"),
              (std::vector<std::string>{"seg-00000.wav", "seg-00001.part.wav", "segments.txt"}));
    auto closed = close_part_file(*w);
    ASSERT_TRUE(closed);
    // One sample lasts 1/16000 s, which rounds to 0.000 in the list, and the returned entry
    // carries that same value.
    EXPECT_EQ(*closed, (std::vector<SegmentEntry>{{0, 35.0}, {1, 0.0}}));
    EXPECT_EQ(read_all(dir.path() / "rec" / "segments.txt"), "0 35.000\n1 0.000\n") << locale;
    EXPECT_EQ(w->total_samples, 560001U);
    // 35 s make 350 frames of 100 ms. The single extra sample does not fill a frame and is not
    // counted.
    EXPECT_EQ(w->voiced_frames, 350U);
  }
}

// Speech ends at 31.25 s, halfway through a frame. That frame still counts as voiced, so the first
// quiet one runs from 31.3 to 31.4 s and the cut falls at its end: 31.4 * 16000 = 502400 samples.
TEST(SegmentWriter, CutsAtTheFirstQuietFrameFromThirtySeconds) {
  TempDir dir;
  auto w = new_segment_writer(dir.path());
  ASSERT_TRUE(w);
  write_constant(*w, 0.1f, 31.25);  // -20 dB
  write_constant(*w, 0.0f, 1.0);
  EXPECT_EQ(read_all(dir.path() / "segments.txt"), "0 31.400\n");
  EXPECT_EQ(read_all(dir.path() / "seg-00000.wav").size(), 44U + 2 * 502400);
  // 516000 samples were written, and the 13600 after the cut already belong to the next segment.
  EXPECT_EQ(w->segment_samples, 16000U * 32 + 4000 - 502400);
  EXPECT_EQ(w->voiced_frames, 313U);  // the frame 31.2 to 31.3 s holds half speech: -23 dB
}

TEST(SegmentWriter, ConvertsSamplesByClampingAndTruncating) {
  TempDir dir;
  auto w = new_segment_writer(dir.path());
  ASSERT_TRUE(w);
  const std::vector<float> samples{1.0f, -1.0f,    2.0f, std::numeric_limits<float>::quiet_NaN(),
                                   0.5f, -0.99999f};
  ASSERT_TRUE(write_part_samples(*w, samples));
  // The peak is taken before clamping and is not disturbed by the NaN.
  EXPECT_EQ(w->peak, 2.0f);
  ASSERT_TRUE(close_part_file(*w));
  const auto wav = read_all(dir.path() / "seg-00000.wav");
  EXPECT_EQ(wav.substr(0, 44), header_text(6));
  EXPECT_EQ(data_of(wav), (std::vector<std::int16_t>{32767, -32767, 32767, 0, 16383, -32766}));
}

// An empty write opens no part file, so closing has nothing to finish and just returns the entries
// that were already listed.
TEST(SegmentWriter, StopBeforeTheFirstSampleLeavesNoSegment) {
  TempDir dir;
  write_all(dir.path() / "segments.txt", "0 2.000\n");
  auto w = new_segment_writer(dir.path());
  ASSERT_TRUE(w);
  ASSERT_TRUE(write_part_samples(*w, {}));
  auto closed = close_part_file(*w);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (std::vector<SegmentEntry>{{0, 2.0}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"segments.txt"});
}

TEST(SegmentWriter, ContinuesNumberingAfterTheListedSegments) {
  TempDir dir;
  write_all(dir.path() / "segments.txt", "2 3.5\n1 35.000\r\n2 9.0\nx 1\n3");
  // Entries come back sorted by index. The first line for an index wins, so 2 keeps 3.5 rather
  // than 9.0; a carriage return at the end is tolerated, and lines that do not parse are dropped.
  EXPECT_EQ(read_segments(dir.path()), (std::vector<SegmentEntry>{{1, 35.0}, {2, 3.5}}));
  auto w = new_segment_writer(dir.path());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->next_index, 3U);
  const std::vector<float> one{0.25f};
  ASSERT_TRUE(write_part_samples(*w, one));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "seg-00003.part.wav"));
}

// A finished segment whose line is missing is never written over by a
// writer that resumes the recording.
TEST(SegmentWriter, ContinuesNumberingAfterAnUnlistedFinishedSegment) {
  TempDir dir;
  write_all(dir.path() / "segments.txt", "0 0.100\n");
  write_all(dir.path() / "seg-00004.wav", header_text(0));
  write_all(dir.path() / "seg-00000.wav", header_text(0));
  auto w = new_segment_writer(dir.path());
  ASSERT_TRUE(w);
  // The highest number found in either place counts: the list ends at 0, but file 4 exists, so the
  // next is 5.
  EXPECT_EQ(w->next_index, 5U);
}

// The missing lines are added in index order, with the length taken from the file's size and not
// from its header: segment 2 claims no samples but holds 32000 bytes, which is 1.000 s. Part
// files, decoded copies and names without a number are left out. The unfinished first line gets
// its line feed before anything is appended.
TEST(SegmentList, LinesAreAddedForFinishedSegmentsItLacks) {
  TempDir dir;
  write_all(dir.path() / "segments.txt", "0 0.100");  // its line feed never written
  write_all(dir.path() / "seg-00000.wav", header_text(1600) + std::string(3200, 'a'));
  write_all(dir.path() / "seg-00002.wav", header_text(0) + std::string(32000, 'a'));
  write_all(dir.path() / "seg-00001.wav", header_text(0) + std::string(3, 'a'));
  write_all(dir.path() / "seg-00003.part.wav", header_text(0) + std::string(320, 'a'));
  write_all(dir.path() / "seg-00005.decoded.wav", header_text(0) + std::string(320, 'a'));
  write_all(dir.path() / "seg-x.wav", "x");
  EXPECT_TRUE(holds_segment_files(dir.path()));
  ASSERT_TRUE(list_unlisted_segments(dir.path()));
  EXPECT_EQ(read_all(dir.path() / "segments.txt"), "0 0.100\n1 0.000\n2 1.000\n");
  ASSERT_TRUE(list_unlisted_segments(dir.path()));  // nothing more to add
  EXPECT_EQ(read_segments(dir.path()).size(), 3U);

  TempDir empty;
  EXPECT_FALSE(holds_segment_files(empty.path()));
  // A part file alone is enough for a folder to count as holding segments, although it would not
  // be listed.
  write_all(empty.path() / "seg-00000.part.wav", header_text(0));
  EXPECT_TRUE(holds_segment_files(empty.path()));
}

TEST(SegmentList, AListThatCannotBeWrittenFailsTheListing) {
  TempDir dir;
  write_all(dir.path() / "seg-00000.wav", header_text(0));
  // A directory in the list's place cannot be opened for writing, whatever rights the test runs
  // with.
  std::filesystem::create_directory(dir.path() / "segments.txt");
  EXPECT_FALSE(list_unlisted_segments(dir.path()));
}

TEST(SegmentWriter, RefusesAFolderThatCannotBeMade) {
  TempDir dir;
  // A regular file stands where the parent folder would have to be, so creating "rec" fails.
  write_all(dir.path() / "file", "x");
  EXPECT_FALSE(new_segment_writer(dir.path() / "file" / "rec"));
}

// A line is an index, exactly one space and a length, with nothing before or after. Each number
// may carry one plus sign. The index has to fit 32 bits, so 4294967295 is accepted and 4294967296
// is not. A decimal comma is refused.
TEST(SegmentLines, ParseByTheirTwoNumbers) {
  const struct {
    const char* line;
    std::optional<SegmentEntry> entry;
  } cases[] = {
      {"3 35.000", SegmentEntry{3, 35.0}},
      {"+4 1", SegmentEntry{4, 1.0}},
      {"5 +2.5", SegmentEntry{5, 2.5}},
      {"6 1e1", SegmentEntry{6, 10.0}},
      {"4294967295 0.5", SegmentEntry{4294967295U, 0.5}},
      {"4294967296 0.5", std::nullopt},
      {"-1 2", std::nullopt},
      {"+-1 2", std::nullopt},
      {"7 +-1", std::nullopt},
      {"7  1", std::nullopt},
      {"7 1 ", std::nullopt},
      {" 7 1", std::nullopt},
      {"7 1,5", std::nullopt},
      {"7", std::nullopt},
      {"7 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_segment_line(c.line), c.entry) << c.line;
}

TEST(FinishSegmentFile, ShortPartFileBecomesAnEmptySegment) {
  TempDir dir;
  // 43 bytes are one short of a header, as after a crash during the very first write.
  write_all(dir.path() / "seg-00007.part.wav", std::string(43, 'x'));
  FileHandle part(::open((dir.path() / "seg-00007.part.wav").c_str(), O_RDWR));
  ASSERT_TRUE(part);
  // The open handle is moved in, so the test must not use it afterwards. Finishing rewrites the
  // header, gives the file its final name and adds the line to the list.
  ASSERT_TRUE(finish_segment_file(dir.path(), 7, std::move(part)));
  EXPECT_EQ(read_all(dir.path() / "seg-00007.wav"), header_text(0));
  EXPECT_EQ(read_all(dir.path() / "segments.txt"), "7 0.000\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seg-00007.part.wav"));
}

// Numbers are padded to five digits, but longer ones are not cut.
TEST(FinishSegmentFile, BigIndexGetsMoreDigits) {
  EXPECT_EQ(segment_file_name(3), "seg-00003.wav");
  EXPECT_EQ(segment_file_name(123456, true), "seg-123456.part.wav");
}

// The child process writes into a folder under a file-size limit, as on a
// full disk, and reports by its exit code.
int write_until_full(const std::filesystem::path& folder) {
  // Going over the limit raises SIGXFSZ, which would kill the process. Once it is ignored, the
  // write fails with an error that the writer can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  // Room for the header and 1600 samples, that is 0.1 s. The hard limit is lowered too.
  const rlimit limit{44 + 2 * 1600, 44 + 2 * 1600};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  auto w = new_segment_writer(folder);
  if (!w) return 11;
  const std::vector<float> chunk(4000, 0.25f);
  if (write_part_samples(*w, chunk)) return 12;  // must fail: the file is full
  // 1600 of the 4000 samples reached the file, and the other 2400 must still be waiting in
  // pending.
  if (w->pending.size() != 4000 - 1600) return 13;
  // Closing must succeed although the write failed, and must list only the 1600 / 16000 = 0.1 s
  // that are in the file.
  auto closed = close_part_file(*w);
  if (!closed) return 14;
  if (*closed != std::vector<SegmentEntry>{{0, 0.1}}) return 15;
  return 0;
}

TEST(SegmentWriter, FullDiskStillFinishesWhatReachedTheDisk) {
  TempDir dir;
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the other tests stay unaffected.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit runs no destructors, so the child's copy of dir cannot touch the folder that the parent
  // reads next. Each failure has its own exit code from 10 up, which shows in the assertion below.
  if (pid == 0) ::_exit(write_until_full(dir.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(dir.path() / "segments.txt"), "0 0.100\n");
  const auto wav = read_all(dir.path() / "seg-00000.wav");
  EXPECT_EQ(wav.substr(0, 44), header_text(1600));
  EXPECT_EQ(wav.size(), 44U + 2 * 1600);
}

// The id is checked as a name before it becomes a path: "a.b" exists as a folder and is refused
// all the same, and so is the valid id with a slash behind it. Every refusal gives the same text.
TEST(RecordingDir, AcceptsOnlyPlainNamesOfExistingFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "1700000000000-0a1b2c3d");
  std::filesystem::create_directories(dir.path() / "a.b");
  write_all(dir.path() / "plainfile", "x");
  EXPECT_EQ(recording_dir(dir.path(), "1700000000000-0a1b2c3d"),
            dir.path() / "1700000000000-0a1b2c3d");
  for (const char* id :
       {"", "a.b", "..", "a/b", "a b", "missing", "plainfile", "1700000000000-0a1b2c3d/"}) {
    EXPECT_EQ(recording_dir(dir.path(), id), std::unexpected(std::string("Gibt es nicht."))) << id;
  }
}

TEST(RecordingId, IsTheTimeAndEightHexDigits) {
  const auto id = new_recording_id(1700000000123);
  EXPECT_TRUE(std::regex_match(id, std::regex("1700000000123-[0-9a-f]{8}"))) << id;
}

// Segments, part files, levels and the list go, while the bare name "seg" stays. A folder that
// does not exist is reported as a failure.
TEST(RecordingFolder, DeletingAudioKeepsMetadataAndMarkers) {
  TempDir dir;
  for (const char* name : {"seg-00000.wav", "seg-00001.part.wav", "levels.bin", "segments.txt",
                           "meta.json", "discarded", "ended", "seg", "event.json"})
    write_all(dir.path() / name, "x");
  EXPECT_TRUE(delete_recording_audio(dir.path()));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"discarded", "ended", "event.json", "meta.json", "seg"}));
  EXPECT_FALSE(delete_recording_audio(dir.path() / "missing"));
}

TEST(RecordingFolder, DiscardMarkerIsAnEmptyFile) {
  TempDir dir;
  EXPECT_FALSE(is_discarded(dir.path()));
  // An older marker with content is emptied, not kept.
  write_all(dir.path() / "discarded", "old");
  mark_discarded(dir.path());
  EXPECT_TRUE(is_discarded(dir.path()));
  EXPECT_EQ(read_all(dir.path() / "discarded"), "");
  mark_discarded(dir.path() / "missing");  // dropped
}

// The order follows createdAt, not the name: 300, 200, 100 gives b, c, a. "gone" would be first
// with 400 but carries the discard marker. Folders with missing or unreadable metadata are skipped
// without failing the list.
TEST(RecordingFolder, ListsReadableUndiscardedRecordingsNewestFirst) {
  TempDir dir;
  auto add = [&](const char* id, std::uint64_t created) {
    records::Meta m;
    m.id = id;
    m.createdAt = created;
    std::filesystem::create_directories(dir.path() / id);
    ASSERT_TRUE(records::write_meta(dir.path() / id, m));
  };
  add("a", 100);
  add("b", 300);
  add("c", 200);
  add("gone", 400);
  mark_discarded(dir.path() / "gone");
  std::filesystem::create_directories(dir.path() / "nometa");
  std::filesystem::create_directories(dir.path() / "broken");
  write_all(dir.path() / "broken" / "meta.json", "{");
  std::vector<std::string> ids;
  for (const auto& [folder, meta] : list_recordings(dir.path())) {
    EXPECT_EQ(folder, dir.path() / meta.id);
    ids.push_back(meta.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(list_recordings(dir.path() / "missing").empty());
}

// The file is used only when the kind is Meeting and no event is set, so an event already there is
// never replaced. Text after the closing brace makes the whole file invalid, and the meeting then
// stays without an event.
TEST(RecordingFolder, EventJsonFillsOnlyAMeetingWithoutEvent) {
  TempDir dir;
  write_all(dir.path() / "event.json",
            R"({"title":"Planung","attendees":[{"name":"Anna","email":"a@x"}]})");
  const records::Event planned{"Planung", {{"Anna", "a@x"}}};
  records::Meta meeting;
  meeting.kind = records::RecordingKind::Meeting;
  load_event_json(dir.path(), meeting);
  EXPECT_EQ(meeting.event, planned);

  records::Meta dictation;
  dictation.kind = records::RecordingKind::Dictation;
  load_event_json(dir.path(), dictation);
  EXPECT_FALSE(dictation.event);

  records::Meta kept = meeting;
  kept.event = records::Event{"Eigenes", {}};
  load_event_json(dir.path(), kept);
  EXPECT_EQ(kept.event->title, "Eigenes");

  write_all(dir.path() / "event.json", R"({"title":"x","attendees":[]} x)");
  records::Meta trailing;
  trailing.kind = records::RecordingKind::Meeting;
  load_event_json(dir.path(), trailing);
  EXPECT_FALSE(trailing.event);
}

TEST(RecordingFolder, FreeSpaceIsKnownOnlyForAnExistingFolder) {
  TempDir dir;
  EXPECT_TRUE(free_disk_space(dir.path()));
  EXPECT_FALSE(free_disk_space(dir.path() / "missing"));
}

}  // namespace
}  // namespace palvorin::audio
