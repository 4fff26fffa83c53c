/*
 * Feeds sample chunks to a `LevelWriter` and reads back the levels file it produces. Each full
 * block of 1600 samples becomes two bytes, microphone first and computer second, while a partial
 * block stays counted in the writer until later calls fill it. A writer without a usable file
 * keeps accepting samples.
 */
#include <fcntl.h>

#include <vector>

#include <gtest/gtest.h>

#include "audio/meeting_mix.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

using palvorin::testing::read_all;
using palvorin::testing::TempDir;

TEST(LevelsFile, OnePairPerTenthOfASecondInRecordingOrder) {
  const struct {
    std::size_t samples;
    bool computer;
    std::size_t pairs;
  } cases[] = {{400000, true, 250}, {400800, true, 250}, {400000, false, 250}, {1599, true, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    LevelWriter w = open_levels_file(dir.path());
    ASSERT_TRUE(w.file);
    const std::vector<float> loud(4000, 1.0f), silent(4000, 0.0f);
    // Chunks of 4000 samples are two and a half blocks, so blocks run across calls. 400800 samples
    // give 250 pairs and leave 800 counted.
    for (std::size_t at = 0; at < c.samples; at += 4000) {
      const std::size_t n = std::min<std::size_t>(4000, c.samples - at);
      accumulate_levels(w, std::span(loud).first(n),
                        c.computer ? std::span(silent).first(n) : std::span<const float>{});
    }
    std::string expected;
    // Built from a character list because a string literal would end at the zero byte.
    for (std::size_t i = 0; i < c.pairs; ++i) expected += std::string{'\x64', '\x00'};
    EXPECT_EQ(read_all(dir.path() / "levels.bin"), expected) << c.samples;
    EXPECT_EQ(w.block_samples, c.samples % 1600);
  }
}

TEST(LevelsFile, ComputerLevelFollowsItsOwnSignal) {
  TempDir dir;
  LevelWriter w = open_levels_file(dir.path());
  const std::vector<float> quiet(1600, 0.1f), full(1600, -1.0f);
  accumulate_levels(w, quiet, full);
  // A constant 0.1 has a mean square of 0.01, which is -20 dB and thus byte 80 (0x50). The sign
  // does not matter: -1.0 is full scale, 100 (0x64).
  EXPECT_EQ(read_all(dir.path() / "levels.bin"), (std::string{'\x50', '\x64'}));
}

TEST(LevelsFile, WriteFailureClosesTheFileAndMeteringGoesOn) {
  LevelWriter w;
  // Opening /dev/full works, but each write to it fails as on a full disk. The 3200 samples
  // complete two blocks, so there is something to write.
  w.file = FileHandle(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(w.file);
  const std::vector<float> mic(3200, 0.5f);
  accumulate_levels(w, mic, {});
  EXPECT_FALSE(w.file);
  EXPECT_TRUE(w.pending_bytes.empty());
  accumulate_levels(w, mic, {});
  EXPECT_TRUE(w.pending_bytes.empty());

  TempDir dir;
  LevelWriter missing = open_levels_file(dir.path() / "gone");
  EXPECT_FALSE(missing.file);
  accumulate_levels(missing, mic, {});
}

}  // namespace
}  // namespace palvorin::audio
