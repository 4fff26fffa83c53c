// The signal path per second of audio, in CPU time: each iteration processes
// one second of input in the blocks a capture delivers.
// - our resampler beside libsoxr in its high-quality mode, both fed the same
//   48 kHz stereo input (averaged to mono, then brought to 16 kHz in 10 ms
//   blocks); the printed ratio is ours / libsoxr; 44.1, 96 and 192 kHz too;
// - the meeting mix with the level meter, in 250 ms chunks;
// - the whole dictation path: downmix, resample, high-pass, segment write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "audio/meeting_mix.hpp"
#include "audio/resample.hpp"
#include "audio/segments.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace palvorin;

// One second of interleaved stereo: speech-like noise plus a tone.
std::vector<float> stereo_second(std::uint32_t rate) {
  // Seeding with the rate makes the data repeatable, so Ours and Soxr get identical samples at the
  // same rate.
  std::mt19937 gen(rate);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> v(2 * rate);
  for (std::uint32_t i = 0; i < rate; ++i) {
    const float tone = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate);
    // The tone is the same in both channels but each draws its own noise, so averaging to mono
    // keeps the tone whole and lowers the noise.
    v[2 * i] = tone + dist(gen);
    v[2 * i + 1] = tone + dist(gen);
  }
  return v;
}

// Reads 2 * frames floats. The caller's buffer is reused: once it has grown to the block size,
// later calls of the same size allocate nothing.
void average_channels(const float* interleaved, std::size_t frames, std::vector<float>& mono) {
  mono.resize(frames);
  for (std::size_t i = 0; i < frames; ++i)
    mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) / 2.0f;
}

void Ours(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto input = stereo_second(rate);
  // 10 ms in frames: 441 at 44100, 480 at 48000. Every registered rate divides by 100 without
  // remainder, so the last block ends exactly at the end of the input.
  const std::size_t block = rate / 100;
  // Made before the timed loop, so its construction is not measured, and every block of every
  // iteration goes through this one resampler.
  audio::Resampler r = audio::new_resampler(rate);
  std::vector<float> mono;
  for (auto _ : state) {
    for (std::size_t at = 0; at < rate; at += block) {
      average_channels(input.data() + 2 * at, block, mono);
      auto out = audio::resample_to_16k(r, mono);
      benchmark::DoNotOptimize(out.data());
    }
  }
}

void Soxr(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto input = stereo_second(rate);
  const std::size_t block = rate / 100;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread, so that the CPU time compares like with like.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, &runtime);
  // Leaves before the timed loop; the reason appears in the results in place of a time.
  if (error) {
    state.SkipWithError(error);
    return;
  }
  // A block yields about 160 samples at 16 kHz, and the smallest block is 441, so the output
  // buffer has ample room.
  std::vector<float> mono, out(block);
  for (auto _ : state) {
    for (std::size_t at = 0; at < rate; at += block) {
      average_channels(input.data() + 2 * at, block, mono);
      std::size_t used = 0, made = 0;
      soxr_process(soxr, mono.data(), block, &used, out.data(), out.size(), &made);
      benchmark::DoNotOptimize(out.data());
    }
  }
  soxr_delete(soxr);
}

// Each Arg arrives as state.range(0) and is appended to the name, giving "resample/ours/44100" and
// so on, the spelling main uses for its pairs.
BENCHMARK(Ours)
    ->Name("resample/ours")
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Soxr)
    ->Name("resample/soxr")
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMicrosecond);

void MeetingMixAndLevels(benchmark::State& state) {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> mic(16000), computer(16000);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    computer[i] = 3 * dist(gen);
    // The microphone carries 3% of the computer's sound besides its own noise, as a faint echo
    // from the speakers would.
    mic[i] = dist(gen) + 0.03f * computer[i];
  }
  audio::MeetingMixer mixer;
  audio::LevelWriter levels;
  // The level file is the null device, so disk speed does not enter the figure.
  levels.file = audio::FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (auto _ : state) {
    for (std::size_t at = 0; at < mic.size(); at += 4000) {
      // The microphone chunk is copied into a new vector on each pass, so that allocation is part
      // of the time; the computer's chunk is only a view.
      auto chunk = audio::mix_meeting_audio(
          mixer, std::vector<float>(mic.begin() + at, mic.begin() + at + 4000),
          std::span(computer).subspan(at, 4000));
      audio::accumulate_levels(levels, chunk.mic, chunk.computer);
      benchmark::DoNotOptimize(chunk.mixed.data());
    }
  }
}
BENCHMARK(MeetingMixAndLevels)->Name("meeting_mix")->Unit(benchmark::kMicrosecond);

void DictationPath(benchmark::State& state) {
  const std::uint32_t rate = 48000;
  const auto input = stereo_second(rate);
  std::string folder_template =
      (std::filesystem::temp_directory_path() / "audio-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string holds the real folder name only after this
  // call.
  if (!::mkdtemp(folder_template.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = folder_template;
  auto writer = audio::new_segment_writer(folder);
  audio::Resampler r = audio::new_resampler(rate);
  audio::HighPass80 high_pass;
  std::vector<float> mono;
  // 12000 frames a pass, four passes per iteration, each about 4000 samples after resampling.
  const std::size_t block = rate / 4;  // the recording thread's 250 ms pass
  for (auto _ : state) {
    for (std::size_t at = 0; at < rate; at += block) {
      average_channels(input.data() + 2 * at, block, mono);
      auto chunk = audio::resample_to_16k(r, mono);
      high_pass.process(chunk);
      if (!audio::write_part_samples(*writer, chunk)) state.SkipWithError("write failed");
    }
  }
  (void)audio::close_part_file(*writer);
  std::filesystem::remove_all(folder);
}
BENCHMARK(DictationPath)->Name("dictation_path")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Each pair is the measured name, then its reference; a renamed benchmark or a changed rate has
  // to be changed here too.
  return bench::run_with_ratios(argc, argv,
                                {{"resample/ours/44100", "resample/soxr/44100"},
                                 {"resample/ours/48000", "resample/soxr/48000"},
                                 {"resample/ours/96000", "resample/soxr/96000"},
                                 {"resample/ours/192000", "resample/soxr/192000"}});
}
