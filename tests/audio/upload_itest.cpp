/*
 * Follows recorded segments from the writer to the single WAV that gets uploaded. A helper records
 * three short segments of different levels, so a sample's value tells which segment it came from.
 * The tests then join ranges of them, wrap the result for upload, and damage the middle segment to
 * see how a failure is reported.
 */
#include <vector>

#include <gtest/gtest.h>

#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

using palvorin::testing::TempDir;
using palvorin::testing::write_all;

// Three finished segments of 0.1 s each holding 0.1, 0.2 and 0.3.
void record_three(const std::filesystem::path& folder) {
  auto w = new_segment_writer(folder);
  ASSERT_TRUE(w);
  for (float level : {0.1f, 0.2f, 0.3f}) {
    const std::vector<float> samples(1600, level);
    ASSERT_TRUE(write_part_samples(*w, samples));
    // Cuts by hand, since 0.1 s is far below the length at which the writer would cut by itself.
    ASSERT_TRUE(cut_segment(*w));
  }
}

TEST(SegmentsAudio, JoinsTheRangeInIndexOrder) {
  TempDir dir;
  record_three(dir.path());
  // The end of the range is exclusive: 1 to 3 joins segments 1 and 2, which is 2 * 1600 samples. A
  // range past the last segment is empty, not an error.
  const auto audio = read_segments_audio(dir.path(), 1, 3);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->size(), 3200U);
  EXPECT_FLOAT_EQ(audio->front(), 6553.0f / 32768);  // 0.2 stored as 6553
  EXPECT_FLOAT_EQ(audio->back(), 9830.0f / 32768);
  EXPECT_TRUE(read_segments_audio(dir.path(), 5, 9)->empty());
}

TEST(UploadWav, WholeRecordingAsOneFile) {
  TempDir dir;
  record_three(dir.path());
  write_all(dir.path() / "tmp", "x");
  const auto upload = upload_wav(dir.path(), 0, 3);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->file_name, "audio.wav");
  EXPECT_EQ(upload->content_type, "audio/wav");
  EXPECT_DOUBLE_EQ(upload->seconds, 0.3);
  EXPECT_EQ(upload->data.size(), 44U + 2 * 4800);
  // Preparing an upload also removes a "tmp" file left in the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp"));
}

TEST(UploadWav, EmptyRangeGivesAHeaderOnly) {
  TempDir dir;
  record_three(dir.path());
  const auto upload = upload_wav(dir.path(), 3, 10);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->data, encode_wav_16k({}));
  EXPECT_EQ(upload->seconds, 0.0);
}

// Reading the segments names the exact cause, but the upload turns both kinds of damage into one
// temporary error. Only segments inside the range are read, so 2 to 3 still works.
TEST(UploadWav, MissingOrBrokenSegmentIsATemporaryFailureWithOneText) {
  for (const char* damage : {"deleted", "not a wav"}) {
    TempDir dir;
    record_three(dir.path());
    if (std::string(damage) == "deleted") {
      std::filesystem::remove(dir.path() / "seg-00001.wav");
      EXPECT_EQ(read_segments_audio(dir.path(), 0, 3).error(), "Segment fehlt.");
    } else {
      write_all(dir.path() / "seg-00001.wav", "RIFF");
    }
    const auto upload = upload_wav(dir.path(), 0, 3);
    ASSERT_FALSE(upload) << damage;
    EXPECT_EQ(upload.error(), service::ApiError::temporary("Aufnahme liess sich nicht lesen."))
        << damage;
    // Outside the damaged segment the recording still reads.
    EXPECT_TRUE(upload_wav(dir.path(), 2, 3)) << damage;
  }
}

}  // namespace
}  // namespace palvorin::audio
