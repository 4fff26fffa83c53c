/*
 * Holds the streaming conversion to 16 kHz and the 80 Hz high-pass to exact numbers. The resampler
 * filters its input, drops the first outputs to cancel the filter's delay, and interpolates
 * linearly between the filtered samples. Whatever the next block needs stays in history, filtered,
 * position and skip, so the tests look at those fields as well as at the output. A slow reference
 * version works on the same state struct, which lets both be compared block by block.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.hpp"

namespace palvorin::audio {
namespace {

// The filter and interpolation written out the plain way, one filter output
// after the other, to hold the fast path to the same arithmetic.
std::vector<float> plain_resample(Resampler& r, const std::vector<float>& input) {
  if (r.rate == 16000) return input;
  const std::size_t n = r.taps.size();
  r.history.insert(r.history.end(), input.begin(), input.end());
  // History always carries n - 1 earlier samples, so k equals the input length: with 133 taps and
  // 480 new samples, 132 + 480 + 1 - 133 = 480.
  const std::size_t k = r.history.size() + 1 - n;
  for (std::size_t i = 0; i < k; ++i) {
    float y = 0;
    for (std::size_t j = 0; j < n; ++j) y += r.history[i + j] * r.taps[j];
    // The first (n - 1) / 2 outputs are the filter's delay and are thrown away once, at the start
    // of the stream.
    if (r.skip > 0) {
      --r.skip;
    } else {
      r.filtered.push_back(y);
    }
  }
  // Exactly n - 1 samples remain, the overlap that the next block's first output needs.
  r.history.erase(r.history.begin(), r.history.begin() + static_cast<long>(k));
  const double s = r.rate / 16000.0;
  std::vector<float> out;
  std::size_t h = 0;
  for (;;) {
    h = static_cast<std::size_t>(r.position);
    // Interpolation needs the sample after h too, so the newest filtered sample waits for the next
    // call.
    if (h + 1 >= r.filtered.size()) break;
    const auto t = static_cast<float>(r.position - static_cast<double>(h));
    out.push_back((1 - t) * r.filtered[h] + t * r.filtered[h + 1]);
    r.position += s;
  }
  // With a large step the position can jump past the end. At 192000 Hz the step is 12: with 5
  // filtered samples the position goes from 0 to 12, 5 samples are dropped, and 7 remain to be
  // skipped in the next block.
  const std::size_t used = std::min(h, r.filtered.size());
  r.filtered.erase(r.filtered.begin(), r.filtered.begin() + static_cast<long>(used));
  r.position -= static_cast<double>(used);
  return out;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Feeds the input in consecutive blocks, the last one possibly shorter, and joins the outputs. The
// resampler keeps its state between the calls.
std::vector<float> feed(Resampler& r, const std::vector<float>& input, std::size_t block) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::size_t len = std::min(block, input.size() - at);
    const auto part = resample_to_16k(r, std::span(input).subspan(at, len));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Rates up to 16000 Hz need no low-pass and get a single tap. Above that the count is odd, so
// there is a centre tap: 48000 Hz has 133 taps, a skip of 66, and a centre of about 16000 / 48000
// = 0.333. A rate of 0 is stored as 1, which keeps the step above zero.
TEST(Resampler, TapCountsFollowTheRate) {
  const struct {
    std::uint32_t rate;
    std::size_t taps;
  } cases[] = {{0, 1},      {8000, 1},    {16000, 1},   {16001, 45},  {22050, 61},
               {32000, 89}, {44100, 123}, {48000, 133}, {96000, 265}, {192000, 529}};
  for (const auto& c : cases) {
    const Resampler r = new_resampler(c.rate);
    EXPECT_EQ(r.taps.size(), c.taps) << c.rate;
    EXPECT_EQ(r.history, std::vector<float>(c.taps - 1, 0.0f)) << c.rate;
    EXPECT_EQ(r.skip, (c.taps - 1) / 2) << c.rate;
    EXPECT_EQ(r.rate, c.rate == 0 ? 1U : c.rate);
    if (c.taps > 1) {
      // Symmetric, peaked at the centre, adding up to 1.
      double sum = 0;
      for (float t : r.taps) sum += t;
      EXPECT_NEAR(sum, 1.0, 1e-6) << c.rate;
      EXPECT_FLOAT_EQ(r.taps.front(), r.taps.back()) << c.rate;
      EXPECT_NEAR(r.taps[(c.taps - 1) / 2], 16000.0 / c.rate, 0.02) << c.rate;
    }
  }
}

// The step is 8000 / 16000 = 0.5. The first call stops at position 3 because sample 4 is not there
// yet, and keeps the 3; the second call then interpolates between 3 and 4.
TEST(Resampler, OneTapRateInterpolatesLinearlyAcrossCalls) {
  Resampler r = new_resampler(8000);
  const std::vector<float> first{0, 1, 2, 3};
  EXPECT_EQ(resample_to_16k(r, first), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
  const std::vector<float> second{4};
  EXPECT_EQ(resample_to_16k(r, second), (std::vector<float>{3, 3.5f}));
}

TEST(Resampler, SixteenKilohertzPassesThroughUnchanged) {
  Resampler r = new_resampler(16000);
  const auto in = noise(1000, 1);
  EXPECT_EQ(feed(r, in, 37), in);
  EXPECT_TRUE(r.filtered.empty());
  EXPECT_EQ(r.position, 0.0);
}

// At 48000 Hz the first block loses 66 of its 480 outputs to the skip. The 414 left, read at every
// third sample, give 138; each later block gives 480 / 3 = 160. The 44100 Hz case reaches the same
// counts with a step of 2.75625.
TEST(Resampler, TenMillisecondBlocksGiveTheirOutputCounts) {
  for (const std::uint32_t rate : {48000U, 44100U}) {
    Resampler r = new_resampler(rate);
    const auto in = noise(rate / 100 * 6, 2);
    std::vector<std::size_t> counts;
    for (std::size_t at = 0; at < in.size(); at += rate / 100)
      counts.push_back(resample_to_16k(r, std::span(in).subspan(at, rate / 100)).size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{138, 160, 160, 160, 160, 160})) << rate;
  }
}

TEST(Resampler, EmptyBlockChangesNothing) {
  Resampler r = new_resampler(44100);
  const auto in = noise(1000, 3);
  resample_to_16k(r, in);
  const Resampler before = r;
  EXPECT_TRUE(resample_to_16k(r, {}).empty());
  EXPECT_EQ(r.history, before.history);
  EXPECT_EQ(r.filtered, before.filtered);
  EXPECT_EQ(r.position, before.position);
  EXPECT_EQ(r.skip, before.skip);
}

TEST(Resampler, ConstantInputSettlesAtUnitGain) {
  Resampler r = new_resampler(48000);
  const auto out = resample_to_16k(r, std::vector<float>(4800, 1.0f));
  ASSERT_GT(out.size(), 1000U);
  // The zero history blurs the start. After the skip, output 22 is the first whose 133 inputs are
  // all ones, so index 100 is well past the transient.
  for (std::size_t i = 100; i < out.size(); ++i) EXPECT_NEAR(out[i], 1.0f, 1e-5f) << i;
}

// Both resamplers start from equal state and get the same blocks, so even the rounding has to
// agree. The sum of products must therefore run in the same order as in the plain loop.
TEST(Resampler, EqualsThePlainArithmeticBitForBit) {
  const std::uint32_t rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
  const std::size_t blocks[] = {1, 7, 441, 480, 4096};
  for (const auto rate : rates) {
    for (const bool hostile : {false, true}) {
      auto in = noise(rate / 4, rate);
      if (hostile) {
        // A sample that cannot be summed, and one whose products overflow.
        in[in.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        in[in.size() / 4] = 3e38f;
        in[in.size() / 4 + 1] = 3e38f;
      }
      for (const auto block : blocks) {
        Resampler fast = new_resampler(rate);
        Resampler plain = new_resampler(rate);
        std::vector<float> expected;
        for (std::size_t at = 0; at < in.size(); at += block) {
          const std::vector<float> part(
              in.begin() + static_cast<long>(at),
              in.begin() + static_cast<long>(std::min(in.size(), at + block)));
          const auto o = plain_resample(plain, part);
          expected.insert(expected.end(), o.begin(), o.end());
        }
        const auto got = feed(fast, in, block);
        ASSERT_EQ(got.size(), expected.size()) << rate << "/" << block;
        // Comparing bit patterns lets a NaN equal itself, which float comparison would refuse, and
        // tells 0 from -0.
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
              << rate << "/" << block << " at " << i << ": " << got[i] << " vs " << expected[i];
        EXPECT_EQ(fast.position, plain.position);
        EXPECT_EQ(fast.filtered.size(), plain.filtered.size());
        // Calling back() on an empty vector is undefined, so the check runs only when a sample was
        // carried over.
        if (!fast.filtered.empty()) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(fast.filtered.back()),
                    std::bit_cast<std::uint32_t>(plain.filtered.back()));
        }
      }
    }
  }
}

TEST(Resampler, BlockSizeChangesOnlyTheLastBits) {
  // Blocks move the interpolation position's rounding, nothing else; the
  // difference stays far below one step of 16-bit audio (3e-5).
  for (const std::uint32_t rate : {44100U, 48000U, 96000U}) {
    const auto in = noise(rate, 5);
    Resampler whole_input = new_resampler(rate);
    const auto reference = resample_to_16k(whole_input, in);
    for (const std::size_t block : {1UL, 100UL, 441UL, 1024UL}) {
      Resampler r = new_resampler(rate);
      const auto out = feed(r, in, block);
      ASSERT_EQ(out.size(), reference.size()) << rate << "/" << block;
      float worst = 0;
      for (std::size_t i = 0; i < out.size(); ++i)
        worst = std::max(worst, std::abs(out[i] - reference[i]));
      EXPECT_LT(worst, 1e-6f) << rate << "/" << block;
    }
  }
}

// process works in place. The first value is the filter's direct gain, and the step response must
// die away, since a constant level lies below the cutoff.
TEST(HighPass80, ImpulseAndStepResponses) {
  HighPass80 hp;
  std::vector<float> impulse(5, 0.0f);
  impulse[0] = 1.0f;
  hp.process(impulse);
  const float expected[] = {0.9780305f, -0.0434457f, -0.0424598f, -0.0414758f, -0.0404946f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(impulse[i], expected[i], 5e-7f) << i;

  HighPass80 step;
  std::vector<float> ones(16000, 1.0f);
  step.process(ones);
  EXPECT_NEAR(ones.front(), 0.9780305f, 1e-6f);
  EXPECT_LT(std::abs(ones.back()), 1e-4f);
}

// Equality is exact here: cutting at sample 1234 must not alter a single bit, so the whole filter
// state has to survive between calls.
TEST(HighPass80, ChunksContinueTheState) {
  const auto in = noise(3000, 6);
  auto whole_block = in;
  HighPass80 one;
  one.process(whole_block);
  auto split = in;
  HighPass80 two;
  two.process(std::span(split).first(1234));
  two.process(std::span(split).subspan(1234));
  EXPECT_EQ(split, whole_block);
}

// A NaN that got into the filter's feedback would spoil every later sample. Replacing it with 0 on
// entry makes the output identical to that of the input with a real zero at index 100.
TEST(HighPass80, NonFiniteSampleEntersAsSilence) {
  auto in = noise(400, 7);
  auto clean = in;
  clean[100] = 0.0f;
  in[100] = std::numeric_limits<float>::quiet_NaN();
  HighPass80 a, b;
  a.process(in);
  b.process(clean);
  EXPECT_EQ(in, clean);
  EXPECT_TRUE(std::isfinite(in.back()));
}

}  // namespace
}  // namespace palvorin::audio
