#include "audio/resample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numbers>

namespace palvorin::audio {

namespace {

// Filter outputs are computed in runs of this many neighbours, and only the
// runs that the interpolation reads.
constexpr std::size_t kRun = 8;

using Lanes = float __attribute__((vector_size(kRun * sizeof(float))));

// For every run b: dsts[b][k] = sum over j of hist[starts[b] + k + j] * taps[j],
// each lane summed in tap order with one rounding per product and per sum, as
// a plain loop would. Four runs go side by side so the sums overlap in the
// pipeline; the lanes only let independent outputs share an instruction.
__attribute__((target_clones("avx2", "default"))) void filter_runs(
    const float* hist, const float* taps, std::size_t n_taps, const std::size_t* starts,
    float* const* dsts, std::size_t runs) {
  Lanes x0, x1, x2, x3;
  std::size_t b = 0;
  for (; b + 4 <= runs; b += 4) {
    const float* h0 = hist + starts[b];
    const float* h1 = hist + starts[b + 1];
    const float* h2 = hist + starts[b + 2];
    const float* h3 = hist + starts[b + 3];
    Lanes a0{}, a1{}, a2{}, a3{};
    for (std::size_t j = 0; j < n_taps; ++j) {
      const float t = taps[j];
      std::memcpy(&x0, h0 + j, sizeof x0);
      std::memcpy(&x1, h1 + j, sizeof x1);
      std::memcpy(&x2, h2 + j, sizeof x2);
      std::memcpy(&x3, h3 + j, sizeof x3);
      a0 += x0 * t;
      a1 += x1 * t;
      a2 += x2 * t;
      a3 += x3 * t;
    }
    std::memcpy(dsts[b], &a0, sizeof a0);
    std::memcpy(dsts[b + 1], &a1, sizeof a1);
    std::memcpy(dsts[b + 2], &a2, sizeof a2);
    std::memcpy(dsts[b + 3], &a3, sizeof a3);
  }
  for (; b < runs; ++b) {
    const float* h0 = hist + starts[b];
    Lanes a0{};
    for (std::size_t j = 0; j < n_taps; ++j) {
      std::memcpy(&x0, h0 + j, sizeof x0);
      a0 += x0 * taps[j];
    }
    std::memcpy(dsts[b], &a0, sizeof a0);
  }
}

// The same sums for outputs that lie a fixed stride of filter outputs apart:
// output c of the call reads phases[offsets[j] + c] for tap j. The phases
// hold the history split by offset modulo the stride, so that the samples one
// tap needs for neighbouring outputs lie side by side.
// `groups` runs of neighbouring outputs side by side, so that the sums of
// one run do not wait for each other.
template <std::size_t groups>
[[gnu::always_inline]] inline void strided_runs(const float* base, const std::size_t* offsets,
                                                const float* taps, std::size_t n_taps, float* out) {
  Lanes acc[groups] = {};
  for (std::size_t j = 0; j < n_taps; ++j) {
    const float* p = base + offsets[j];
    const float t = taps[j];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < groups; ++g) {
      Lanes x;
      std::memcpy(&x, p + g * kRun, sizeof x);
      acc[g] += x * t;
    }
  }
#pragma GCC unroll 8
  for (std::size_t g = 0; g < groups; ++g) std::memcpy(out + g * kRun, &acc[g], sizeof acc[g]);
}

__attribute__((target_clones("avx2", "default"))) void filter_strided(
    const float* phases, const std::size_t* offsets, const float* taps, std::size_t n_taps,
    std::size_t count, float* out) {
  std::size_t at = 0;
  for (; at + 8 * kRun <= count; at += 8 * kRun)
    strided_runs<8>(phases + at, offsets, taps, n_taps, out + at);
  for (; at + 4 * kRun <= count; at += 4 * kRun)
    strided_runs<4>(phases + at, offsets, taps, n_taps, out + at);
  for (; at + kRun <= count; at += kRun)
    strided_runs<1>(phases + at, offsets, taps, n_taps, out + at);
}

float filter_one(const float* hist, const std::vector<float>& taps) {
  float y = 0.0f;
  for (std::size_t j = 0; j < taps.size(); ++j) y += hist[j] * taps[j];
  return y;
}

// The integer part of a read position (0 for a negative one).
std::size_t whole(double position) {
  return position > 0.0 ? static_cast<std::size_t>(position) : 0;
}

// Computes the new filter outputs (filtered indices old_len to len) that the
// interpolation from `r.position` reads, in runs of neighbours: the pair
// under every output, and what stays held back for the next call.
void fill_runs(Resampler& r, std::size_t dropped, std::size_t k, std::size_t old_len,
               std::size_t len, double step) {
  std::vector<std::uint8_t> wanted((len - old_len + kRun - 1) / kRun, 0);
  auto want = [&](std::size_t f) {
    if (f >= old_len && f < len) wanted[(f - old_len) / kRun] = 1;
  };
  double p = r.position;
  std::size_t h = whole(p);
  for (; h + 1 < len; h = whole(p)) {
    want(h);
    want(h + 1);
    p += step;
  }
  for (std::size_t f = h; f < len; ++f) want(f);

  std::vector<std::size_t> starts;
  std::vector<float*> dsts;
  for (std::size_t b = 0; b < wanted.size(); ++b) {
    if (!wanted[b]) continue;
    const std::size_t first = dropped + b * kRun;  // filter output index = history offset
    float* dst = r.filtered.data() + old_len + b * kRun;
    if (first + kRun <= k) {
      starts.push_back(first);
      dsts.push_back(dst);
    } else {
      for (std::size_t i = first; i < k; ++i) *dst++ = filter_one(r.history.data() + i, r.taps);
    }
  }
  filter_runs(r.history.data(), r.taps.data(), r.taps.size(), starts.data(), dsts.data(),
              starts.size());
}

// True when no sample is NaN, infinite or above 1e30 in size, so that no
// filter sum over them can leave the finite range.
__attribute__((target_clones("avx2", "default"))) bool all_bounded(const float* x, std::size_t n) {
  std::uint32_t worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    worst = std::max(worst, bits & 0x7FFFFFFFU);
  }
  return worst <= std::bit_cast<std::uint32_t>(1e30f);
}

// The whole-numbered step (32, 48, 96, 192 kHz) from a whole-numbered
// position: every output lies exactly on a filter output h with t = 0, so it
// is (1 - 0) * f[h] + 0 * f[h + 1], which is f[h] itself whenever f[h + 1] is
// finite (a sum that starts at +0 is never -0). With bounded samples that
// holds, and only every step-th filter output is needed: the outputs, and the
// last one, held back for the next call.
std::vector<float> strided_outputs(Resampler& r, std::size_t dropped, std::size_t old_len,
                                   std::size_t len, std::size_t stride) {
  const auto h0 = static_cast<std::size_t>(r.position);
  const std::size_t outputs = len > h0 + 1 ? (len - 1 - h0 + stride - 1) / stride : 0;
  const std::size_t stop = h0 + stride * outputs;
  const std::size_t total = outputs + (stop < len ? 1 : 0);

  std::vector<float> values(total);
  std::size_t from = 0;
  if (total > 0 && h0 < old_len) values[from++] = r.filtered[h0];  // held back last time
  if (from < total) {
    const std::size_t first = h0 + stride * from - old_len + dropped;  // history offset
    const std::size_t count = total - from;
    const std::size_t vector_count = count / kRun * kRun;
    const std::size_t history = r.history.size();
    const std::size_t phase_len = (history + stride - 1) / stride;
    // Only the filled places of each phase are ever read.
    const auto phases = std::make_unique_for_overwrite<float[]>(stride * phase_len);
    for (std::size_t ph = 0; ph < stride; ++ph) {
      float* dst = phases.get() + ph * phase_len;
      for (std::size_t i = ph; i < history; i += stride) *dst++ = r.history[i];
    }
    std::vector<std::size_t> offsets(r.taps.size());
    for (std::size_t j = 0, ph = first % stride, m = first / stride; j < offsets.size(); ++j) {
      offsets[j] = ph * phase_len + m;
      if (++ph == stride) {
        ph = 0;
        ++m;
      }
    }
    filter_strided(phases.get(), offsets.data(), r.taps.data(), r.taps.size(), vector_count,
                   values.data() + from);
    for (std::size_t c = vector_count; c < count; ++c)
      values[from + c] = filter_one(r.history.data() + first + stride * c, r.taps);
  }

  r.filtered.clear();
  if (total > outputs) r.filtered.push_back(values.back());
  r.position = static_cast<double>(stop - std::min(stop, len));
  values.resize(outputs);
  return values;
}

}  // namespace

Resampler new_resampler(std::uint32_t rate) {
  Resampler r;
  r.rate = rate == 0 ? 1 : rate;
  if (r.rate <= kTargetRate) {
    r.taps = {1.0f};
    return r;
  }
  const double rd = r.rate;
  const auto n = static_cast<std::size_t>(std::ceil(5.5 * rd / 2000.0)) | 1U;
  std::vector<double> taps(n);
  const double centre = static_cast<double>(n - 1) / 2.0;
  constexpr double pi = std::numbers::pi;
  for (std::size_t j = 0; j < n; ++j) {
    const double d = static_cast<double>(j) - centre;
    const double ideal =
        d != 0.0 ? std::sin(2.0 * pi * (8000.0 / rd) * d) / (pi * d) : 2.0 * 8000.0 / rd;
    const double phi = 2.0 * pi * static_cast<double>(j) / static_cast<double>(n - 1);
    const double window = 0.42 - 0.5 * std::cos(phi) + 0.08 * std::cos(2.0 * phi);
    taps[j] = ideal * window;
  }
  double sum = 0.0;
  for (double t : taps) sum += t;
  r.taps.reserve(n);
  for (double t : taps) r.taps.push_back(static_cast<float>(t / sum));
  r.history.assign(n - 1, 0.0f);
  r.skip = (n - 1) / 2;
  return r;
}

std::vector<float> resample_to_16k(Resampler& r, std::span<const float> input) {
  if (r.rate == kTargetRate) return {input.begin(), input.end()};

  const std::size_t n = r.taps.size();
  r.history.insert(r.history.end(), input.begin(), input.end());
  const std::size_t k = r.history.size() + 1 >= n ? r.history.size() + 1 - n : 0;
  const std::size_t dropped = std::min<std::uint64_t>(r.skip, k);
  r.skip -= dropped;
  const std::size_t old_len = r.filtered.size();
  const std::size_t len = old_len + (k - dropped);
  const double step = static_cast<double>(r.rate) / static_cast<double>(kTargetRate);

  const bool whole_step =
      step >= 2.0 && step == std::floor(step) && r.position == std::floor(r.position);
  if (whole_step && all_bounded(r.history.data(), r.history.size())) {
    auto out = strided_outputs(r, dropped, old_len, len, static_cast<std::size_t>(step));
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  }

  std::size_t outputs = 0;
  double p = r.position;
  std::size_t h = whole(p);
  for (; h + 1 < len; h = whole(p)) {
    ++outputs;
    p += step;
  }
  r.filtered.resize(len, 0.0f);
  fill_runs(r, dropped, k, old_len, len, step);
  r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(k));

  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(len) / step) + 1);
  const float* f = r.filtered.data();
  for (std::size_t i = 0; i < outputs; ++i) {
    h = whole(r.position);
    const auto t = static_cast<float>(r.position - static_cast<double>(h));
    out.push_back((1.0f - t) * f[h] + t * f[h + 1]);
    r.position += step;
  }
  h = whole(r.position);
  const std::size_t used = std::min(h, len);
  r.filtered.erase(r.filtered.begin(), r.filtered.begin() + static_cast<std::ptrdiff_t>(used));
  r.position -= static_cast<double>(used);
  return out;
}

void HighPass80::process(std::span<float> block) {
  for (float& sample : block) {
    const float x = std::isfinite(sample) ? sample : 0.0f;
    const float y = b1 * x1 + b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
    sample = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
}

}  // namespace palvorin::audio
