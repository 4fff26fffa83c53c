/*
 * Pins the synthesis of cues from notes: lengths in samples, the envelope, the peak, and the
 * conversion to 16 bits. Expected lengths follow from the notes' milliseconds and the sample rate,
 * and the play time adds 120 ms to the notes. The ramp test recomputes the tone without its ramps
 * and compares single samples with it.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "audio/cues.hpp"

namespace palvorin::audio {
namespace {

TEST(Cues, NotesLengthsEnvelopeAndPeakAt48kHz) {
  struct Case {
    const char* name;
    std::span<const CueNote> notes;
    std::size_t first_note;  // samples
    std::size_t total;
    std::chrono::milliseconds play_time;
  } const cases[] = {
      {"start", start_cue, 4320, 12960, std::chrono::milliseconds(390)},
      {"done", done_cue, 4320, 12960, std::chrono::milliseconds(390)},
      {"abort", abort_cue, 4320, 13920, std::chrono::milliseconds(410)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = synthesize_cue(c.notes, 48000, kCueVolume);
    ASSERT_EQ(s.size(), c.total);
    EXPECT_EQ(cue_play_time(c.notes), c.play_time);
    // Each note rises from and falls to silence.
    for (std::size_t edge : {std::size_t{0}, c.first_note - 1, c.first_note, c.total - 1})
      EXPECT_EQ(s[edge], 0.0f) << edge;
    // The lower bound catches a cue that is far too quiet, the upper one a cue louder than the
    // volume asked for.
    float peak = 0;
    for (float v : s) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, kCueVolume);
    EXPECT_GT(peak, 0.5f * kCueVolume);
  }
}

TEST(Cues, RampsLastFourAndTenMilliseconds) {
  // One note of a low tone whose sine barely moves over the ramps: the
  // envelope alone shapes the start and the end.
  const CueNote hum[] = {{1.0f, 1000}};
  const auto s = synthesize_cue(hum, 48000, 1.0f);
  ASSERT_EQ(s.size(), 48000u);
  // The tone before its ramps: a sine plus a quarter of its octave, which fades three times as
  // fast, divided by 1.25 so that the sum stays within full scale. The decay constant is a quarter
  // of the note's 48000 samples.
  const auto no_ramps = [](std::uint32_t j) {
    const float x = 1.0f * static_cast<float>(j) * 6.2831855f / 48000.0f;
    const float decay = 12000.0f;
    return std::exp(-static_cast<float>(j) / decay) *
           (std::sin(x) +
            0.25f * std::exp(-3.0f * static_cast<float>(j) / decay) * std::sin(2.0f * x)) /
           1.25f;
  };
  EXPECT_FLOAT_EQ(s[96], no_ramps(96) * 0.5f);  // half-way up the 192-sample rise
  EXPECT_FLOAT_EQ(s[192], no_ramps(192));       // the rise is over
  EXPECT_FLOAT_EQ(s[47999 - 240],
                  no_ramps(47999 - 240) * 0.5f);  // half-way down the 480-sample fall
  EXPECT_FLOAT_EQ(s[47999 - 480], no_ramps(47999 - 480));
}

TEST(Cues, SixteenBitValues) {
  struct Case {
    float value;
    // 0.05 * 32768 is 1638.4 and becomes 1638. Full scale would be 32768, one more than the type
    // holds, so 1.0 and anything above it are clipped to 32767.
    std::int16_t out;
  } const cases[] = {{0.05f, 1638}, {-0.05f, -1638}, {0.0f, 0},
                     {1.0f, 32767}, {-1.0f, -32768}, {2.0f, 32767}};
  for (const auto& c : cases) EXPECT_EQ(cue_sample_i16(c.value), c.out) << c.value;
}

TEST(Cues, EmptyAndZeroLengthNotesGiveNothing) {
  EXPECT_TRUE(synthesize_cue({}, 48000, kCueVolume).empty());
  EXPECT_EQ(cue_play_time({}), std::chrono::milliseconds(120));
  // The zero-length note adds no samples; the 10 ms one gives 44100 / 100 = 441.
  const CueNote tiny[] = {{440.0f, 0}, {440.0f, 10}};
  EXPECT_EQ(synthesize_cue(tiny, 44100, kCueVolume).size(), 441u);
}

}  // namespace
}  // namespace palvorin::audio
