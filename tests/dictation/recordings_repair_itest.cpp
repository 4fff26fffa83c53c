/*
 * Checks how a recordings folder is put in order, on files laid out as a killed run leaves them.
 * Each test makes folders with make_recording, adds segments, lists and markers by hand, calls
 * repair_recordings with the fixed time kNow and compares names, bytes and meta.json. A recording
 * still in state Recording becomes Pending and due at once, while settled ones keep their meta.
 * The returned ids name the interrupted recordings, not everything that was changed.
 */
#include "dictation/recordings_repair.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "audio/segments.hpp"
#include "records/meta.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::dictation {
namespace {

namespace fs = std::filesystem;
using palvorin::testing::names_in;
using palvorin::testing::read_all;
using palvorin::testing::TempDir;
using palvorin::testing::write_all;
using records::RecordingState;

// Later than the createdAt and nextTry of make_recording, so an endedAt equal to kNow can only
// come from the argument.
constexpr std::uint64_t kNow = 1765963999000;

// Builds a WAV file whose header claims header_samples, followed by sample_bytes bytes of sound.
// The two are independent, so a test can make a header that does not fit its data. A sample takes
// two bytes: 6400 bytes are 3200 samples, or 0.2 s at 16 kHz.
std::string header_with(std::size_t sample_bytes, std::uint32_t header_samples = 0) {
  const auto h = audio::wav_header_16k(header_samples);
  return std::string(h.begin(), h.end()) + std::string(sample_bytes, '\x01');
}

// The nonzero nextTry, attempts and error are there so that tests can tell which fields the repair
// resets and which it keeps.
fs::path make_recording(const fs::path& recordings, const std::string& id, RecordingState state,
                        std::uint64_t created = 1765963800000) {
  records::Meta m;
  m.id = id;
  m.state = state;
  m.createdAt = created;
  m.attempts = 2;
  m.nextTry = 1765963900000;
  m.error = "Keine Verbindung zum Server.";
  const fs::path folder = recordings / id;
  fs::create_directories(folder);
  EXPECT_TRUE(records::write_meta(folder, m));
  return folder;
}

TEST(RecordingsRepair, KilledDictationIsFinishedListedAndPutBackDueAtOnce) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  const fs::path f = make_recording(rec, "r1", RecordingState::Recording);
  write_all(f / "seg-00000.wav", header_with(3200, 1600));
  write_all(f / "segments.txt", "0 0.100\n");
  write_all(f / "seg-00001.part.wav", header_with(6400));  // lengths not yet filled in
  write_all(f / "seg-00003.wav", header_with(320000));     // renamed, line never written
  write_all(f / "seg-00002.part.wav", header_with(0));     // a header without samples
  write_all(f / "x.m4a.tmp", "a");
  write_all(f / "x.decoded.wav", "b");
  write_all(f / "stopped", "");

  EXPECT_EQ(dictation::repair_recordings(rec, kNow), std::vector<std::string>{"r1"});

  // The part file with samples took its final name, the one with a bare header went, and so index
  // 2 stays a gap. Both conversion leftovers are gone, the marker is not.
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"meta.json", "seg-00000.wav", "seg-00001.wav",
                                                   "seg-00003.wav", "segments.txt", "stopped"}));
  // The header now claims 6400 / 2 = 3200 samples, and the sound bytes are unchanged.
  EXPECT_EQ(read_all(f / "seg-00001.wav"), header_with(6400, 3200));
  // The old line stays and the missing ones follow in index order. The header of segment 3 was
  // written with 0 samples, so its length must come from the bytes: 320000 / 2 / 16000 = 10 s.
  EXPECT_EQ(read_all(f / "segments.txt"), "0 0.100\n1 0.200\n3 10.000\n");
  const auto meta = records::read_meta(f);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, RecordingState::Pending);
  EXPECT_EQ(meta->endedAt, kNow);
  EXPECT_EQ(meta->nextTry, 0u);
  // Being cut off does not count as an attempt, and the last error stays readable.
  EXPECT_EQ(meta->attempts, 2u);
  EXPECT_EQ(meta->error, "Keine Verbindung zum Server.");
}

// A meeting the program's end ended wrote its end into "ended": that end
// stands, and it was not cut off. A marker without a number says nothing.
TEST(RecordingsRepair, AMeetingEndedBeforeTheProgramKeepsItsEndAndIsNoInterruption) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  const fs::path ended = make_recording(rec, "ended", RecordingState::Recording, 2);
  write_all(ended / "ended", "1765963950000");
  const fs::path torn = make_recording(rec, "torn", RecordingState::Recording, 1);
  write_all(torn / "ended", "");

  // Both folders are repaired, but only the one without a usable end time is reported.
  EXPECT_EQ(dictation::repair_recordings(rec, kNow), std::vector<std::string>{"torn"});

  const auto kept = records::read_meta(ended);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, RecordingState::Pending);
  EXPECT_EQ(kept->endedAt, 1765963950000u);
  EXPECT_EQ(kept->nextTry, 0u);
  EXPECT_EQ(read_all(ended / "ended"), "1765963950000");
  EXPECT_EQ(records::read_meta(torn)->endedAt, kNow);
}

TEST(RecordingsRepair, SettledRecordingsKeepTheirMetaAndOddNamesStayUntouched) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  const fs::path pending = make_recording(rec, "p", RecordingState::Pending, 2);
  const fs::path done = make_recording(rec, "d", RecordingState::Done, 1);
  const std::string pending_meta = read_all(pending / "meta.json");
  const std::string done_meta = read_all(done / "meta.json");
  // Settled recordings are still cleared of conversion leftovers, though their meta is not
  // rewritten.
  write_all(done / "old.m4a.tmp", "x");
  // Names that look almost like segments: letters for the index, an index larger than 32 bits can
  // hold, and another prefix. Renaming or listing one of them would put sound under a wrong index.
  write_all(pending / "seg-abc.part.wav", header_with(100));
  write_all(pending / "seg-99999999999.part.wav", header_with(100));
  write_all(pending / "seg-99999999999.wav", header_with(100));
  write_all(pending / "take-00001.part.wav", header_with(100));

  EXPECT_TRUE(dictation::repair_recordings(rec, kNow).empty());

  EXPECT_EQ(read_all(pending / "meta.json"), pending_meta);
  EXPECT_EQ(read_all(done / "meta.json"), done_meta);
  EXPECT_EQ(names_in(done), std::vector<std::string>{"meta.json"});
  // No segments.txt appeared either, so none of these names was taken for a segment.
  EXPECT_EQ(names_in(pending), (std::vector<std::string>{"meta.json", "seg-99999999999.part.wav",
                                                         "seg-99999999999.wav", "seg-abc.part.wav",
                                                         "take-00001.part.wav"}));
}

TEST(RecordingsRepair, DiscardedGoesWholeAndFoldersWithoutReadableMetaStayWhole) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  const fs::path gone = make_recording(rec, "gone", RecordingState::Recording);
  // The marker outweighs the state: the folder is removed, not finished, and its id is not
  // reported.
  write_all(gone / "discarded", "");
  for (const std::string meta : {"", "{ broken"}) {
    // The text's length names the folder: the empty text gives odd0, which gets no meta.json, and
    // the 8 characters of "{ broken" give odd8.
    const fs::path f = rec / ("odd" + std::to_string(meta.size()));
    fs::create_directories(f);
    if (!meta.empty()) write_all(f / "meta.json", meta);
    // In a readable recording the repair would remove both of these files, so their staying shows
    // that the folder was left alone.
    write_all(f / "seg-00000.part.wav", header_with(0));
    write_all(f / "a.m4a.tmp", "x");
  }

  EXPECT_TRUE(dictation::repair_recordings(rec, kNow).empty());

  EXPECT_EQ(names_in(rec), (std::vector<std::string>{"odd0", "odd8"}));
  EXPECT_EQ(names_in(rec / "odd0"), (std::vector<std::string>{"a.m4a.tmp", "seg-00000.part.wav"}));
  EXPECT_EQ(names_in(rec / "odd8"),
            (std::vector<std::string>{"a.m4a.tmp", "meta.json", "seg-00000.part.wav"}));
}

// A run that failed to finish segment 1 (its line was written, its next
// samples went to a new part file of the same index) leaves both: the
// finished segment keeps its audio and the part file is finished after it.
TEST(RecordingsRepair, APartFileNeverReplacesAFinishedSegmentOfItsIndex) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  // The outcome must be the same whether or not segment 1 already had its line. Unlisted, its line
  // is added first: 32000 / 2 / 16000 = 1.0 s.
  for (const bool listed : {true, false}) {
    const fs::path f =
        make_recording(rec, listed ? "listed" : "unlisted", RecordingState::Recording);
    write_all(f / "seg-00000.wav", header_with(3200, 1600));
    write_all(f / "seg-00001.wav", header_with(32000, 16000));
    write_all(f / "segments.txt", listed ? "0 0.100\n1 1.000\n" : "0 0.100\n");
    // Index 1 is taken, so these 0.2 s must move on to index 2. Renaming onto seg-00001.wav would
    // lose a full second of sound.
    write_all(f / "seg-00001.part.wav", header_with(6400));

    (void)dictation::repair_recordings(rec, kNow);

    EXPECT_EQ(names_in(f), (std::vector<std::string>{"meta.json", "seg-00000.wav", "seg-00001.wav",
                                                     "seg-00002.wav", "segments.txt"}))
        << listed;
    EXPECT_EQ(read_all(f / "seg-00001.wav"), header_with(32000, 16000)) << listed;
    EXPECT_EQ(read_all(f / "seg-00002.wav"), header_with(6400, 3200)) << listed;
    EXPECT_EQ(audio::read_segments(f),
              (std::vector<audio::SegmentEntry>{{0, 0.1}, {1, 1.0}, {2, 0.2}}))
        << listed;
  }
}

// A line torn off before its line feed stays one line: the next line starts
// on a line of its own, and both segments are listed.
TEST(RecordingsRepair, ALineAddedAfterATornLastLineStandsOnItsOwn) {
  TempDir tmp;
  const fs::path rec = tmp.path() / "recordings";
  const fs::path f = make_recording(rec, "torn", RecordingState::Recording);
  write_all(f / "seg-00000.wav", header_with(3200, 1600));
  write_all(f / "seg-00001.wav", header_with(320, 160));
  // No line feed at the end. Plain appending would give "0 0.1001 0.010", which spoils both
  // entries.
  write_all(f / "segments.txt", "0 0.100");

  (void)dictation::repair_recordings(rec, kNow);

  // 320 bytes are 160 samples, and 160 / 16000 = 0.010 s.
  EXPECT_EQ(read_all(f / "segments.txt"), "0 0.100\n1 0.010\n");
  EXPECT_EQ(audio::read_segments(f), (std::vector<audio::SegmentEntry>{{0, 0.1}, {1, 0.01}}));
}

TEST(RecordingsRepair, CreatesAMissingRecordingsFolder) {
  TempDir tmp;
  // The parent "a" does not exist either, so the whole path has to be created.
  EXPECT_TRUE(dictation::repair_recordings(tmp.path() / "a" / "recordings", kNow).empty());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "recordings"));
}

}  // namespace
}  // namespace palvorin::dictation
