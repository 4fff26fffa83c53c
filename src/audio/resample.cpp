#include "audio/resample.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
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

float filter_one(const float* hist, const std::vector<float>& taps) {
  float y = 0.0f;
  for (std::size_t j = 0; j < taps.size(); ++j) y += hist[j] * taps[j];
  return y;
}

// The integer part of a read position (0 for a negative one).
std::size_t whole(double position) {
  return position > 0.0 ? static_cast<std::size_t>(position) : 0;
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

  // Which runs of new filter outputs the interpolation reads: the pair under
  // every output, and what stays held back for the next call.
  std::vector<std::uint8_t> wanted((len - old_len + kRun - 1) / kRun, 0);
  auto want = [&](std::size_t f) {
    if (f >= old_len && f < len) wanted[(f - old_len) / kRun] = 1;
  };
  std::size_t outputs = 0;
  double p = r.position;
  std::size_t h = whole(p);
  for (; h + 1 < len; h = whole(p)) {
    want(h);
    want(h + 1);
    ++outputs;
    p += step;
  }
  for (std::size_t f = h; f < len; ++f) want(f);

  r.filtered.resize(len, 0.0f);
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
  filter_runs(r.history.data(), r.taps.data(), n, starts.data(), dsts.data(), starts.size());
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
