/*
 * Exercises the mixing of microphone and computer sound into one chunk, from the limiter and the
 * queue of waiting computer samples to the echo gate, the voice gain and the level bytes. A
 * `MeetingMixer` carries the queue, the gate and the gain from call to call, so a fresh one starts
 * each scenario and the slower effects are tested by feeding it many chunks. Signals are
 * constants, ramps or seeded noise whose loudness is known in advance.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/meeting_mix.hpp"

namespace palvorin::audio {
namespace {

// Zero-mean noise whose standard deviation is the wanted RMS. The seed makes runs repeatable, but
// a short chunk only comes near that RMS, so the checks on it need tolerances.
std::vector<float> noise(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

std::vector<float> scaled(const std::vector<float>& v, float factor) {
  auto out = v;
  for (auto& x : out) x *= factor;
  return out;
}

TEST(SoftLimit, BendsOnlyAboveSevenTenths) {
  EXPECT_EQ(soft_limit(0.7f), 0.7f);
  EXPECT_EQ(soft_limit(-0.5f), -0.5f);
  EXPECT_NEAR(soft_limit(1.1f), 0.961f, 5e-4f);
  EXPECT_NEAR(soft_limit(-1.1f), -0.961f, 5e-4f);
  EXPECT_LT(soft_limit(2.0f), 1.0f);
}

TEST(MeetingMix, AddsBothSourcesAndLimitsTheSum) {
  MeetingMixer m;
  const std::vector<float> computer(160, 0.5f);
  const auto chunk = mix_meeting_audio(m, std::vector<float>(160, 0.6f), computer);
  ASSERT_EQ(chunk.mixed.size(), 160U);
  EXPECT_EQ(chunk.computer, computer);
  // 0.6 + 0.5 = 1.1, which the limiter brings down to about 0.961.
  for (float y : chunk.mixed) EXPECT_NEAR(y, 0.961f, 5e-4f);
  EXPECT_EQ(m.applied_gain, 1.0f);
}

TEST(MeetingMix, LinesUpPendingComputerSoundWhenTheMicrophoneIsSilent) {
  MeetingMixer m;
  std::vector<float> computer(12000);
  // A rising ramp makes neighbouring samples differ, so a wrong offset or order in the queue shows
  // up.
  for (std::size_t i = 0; i < computer.size(); ++i) computer[i] = static_cast<float>(i) / 1e5f;
  const auto chunk = mix_meeting_audio(m, {}, computer);
  // With 12000 samples waiting and no microphone, 8000 are mixed against zeros and 4000 stay
  // queued for the next call.
  EXPECT_EQ(chunk.mic, std::vector<float>(8000, 0.0f));
  EXPECT_EQ(chunk.computer, std::vector<float>(computer.begin(), computer.begin() + 8000));
  EXPECT_EQ(chunk.mixed.size(), 8000U);
  ASSERT_EQ(m.pending_computer.size(), 4000U);
  EXPECT_EQ(m.pending_computer.front(), computer[8000]);

  // 8,000 or fewer pending and no microphone: nothing is mixed.
  MeetingMixer few;
  const auto none = mix_meeting_audio(few, {}, std::span(computer).first(8000));
  EXPECT_TRUE(none.mic.empty() && none.computer.empty() && none.mixed.empty());
  EXPECT_EQ(few.pending_computer.size(), 8000U);

  // The file mode hands over a whole file: what waits is cut to 1 s.
  MeetingMixer file;
  const std::vector<float> long_computer(50000, 0.1f);
  const auto part = mix_meeting_audio(file, std::vector<float>(1000, 0.0f), long_computer);
  EXPECT_EQ(part.computer.size(), 1000U);
  EXPECT_EQ(file.pending_computer.size(), 16000U);

  // A short computer chunk is padded with zeros; no source empties the queue.
  MeetingMixer pad;
  const std::vector<float> some(100, 0.2f);
  const auto padded = mix_meeting_audio(pad, std::vector<float>(300, 0.0f), some);
  EXPECT_EQ(padded.computer.size(), 300U);
  EXPECT_EQ(padded.computer[99], 0.2f);
  EXPECT_EQ(padded.computer[100], 0.0f);
  pad.pending_computer.assign(500, 0.1f);
  // No computer source at all is not the same as one that sent nothing: here the 500 queued
  // samples are dropped rather than mixed.
  const auto alone = mix_meeting_audio(pad, std::vector<float>(300, 0.1f), std::nullopt);
  EXPECT_TRUE(alone.computer.empty());
  EXPECT_TRUE(pad.pending_computer.empty());
}

TEST(MeetingMix, EchoOfTheComputerIsLoweredAboutTwelveDecibels) {
  MeetingMixer m;
  const auto computer = noise(16000 * 3, 0.3f, 1);  // about -10 dB
  const auto echo = scaled(computer, 0.0316f);      // 30 dB quieter in the microphone
  MixedChunk last;
  for (std::size_t at = 0; at < computer.size(); at += 4000) {
    last = mix_meeting_audio(m, std::vector<float>(echo.begin() + at, echo.begin() + at + 4000),
                             std::span(computer).subspan(at, 4000));
  }
  // The factor 0.0316 is -30 dB, which the mixer has to find out from the two signals by itself.
  EXPECT_NEAR(m.coupling_db, -30.0f, 0.5f);
  // A gate of 0.25 is 20 * log10(0.25), about -12 dB, the figure measured from the samples below.
  EXPECT_NEAR(m.gate, 0.25f, 0.01f);
  double residual = 0, echo_energy = 0;
  for (std::size_t i = 0; i < last.mixed.size(); ++i) {
    const float c = last.computer[i];
    if (std::fabs(c) > 0.6f) continue;  // leave out limited peaks
    // Below the limiter's bend the mix is the computer plus the gated microphone, so taking the
    // computer away leaves the echo that got through.
    residual += std::pow(last.mixed[i] - c, 2);
    echo_energy += std::pow(last.mic[i], 2);
  }
  EXPECT_NEAR(10 * std::log10(residual / echo_energy), -12.0, 0.5);
}

TEST(MeetingMix, QuietVoiceRisesWhileTheComputerIsSilentAndLoudBurstDropsTheGain) {
  MeetingMixer m;
  const std::vector<float> silence(160, 0.0f);
  const auto voice = noise(160, 0.01f, 2);  // -40 dB
  mix_meeting_audio(m, voice, silence);
  // Loudness moved a tenth toward -40 dB; the gain 4 % toward 26 - loudness.
  EXPECT_NEAR(m.loudness_db, -27.4f, 0.1f);
  EXPECT_NEAR(m.gain_db, 0.04f * 1.4f, 0.005f);
  for (int i = 0; i < 400; ++i) mix_meeting_audio(m, voice, silence);
  // The distance from -40 to -26 would ask for 14 dB, but the gain settles at 12.
  EXPECT_NEAR(m.gain_db, 12.0f, 0.3f);
  EXPECT_EQ(m.gate, 1.0f);
  const auto out = mix_meeting_audio(m, voice, silence);
  // 12 dB is a factor of about 4, which keeps this voice far below the limiter's bend, so the
  // ratio of the last samples shows the gain alone.
  EXPECT_NEAR(out.mixed.back() / voice.back(), std::pow(10.0f, m.gain_db / 20.0f), 0.01f);

  const auto burst = noise(160, 0.5f, 3);  // about -6 dB
  mix_meeting_audio(m, burst, silence);
  // Rising takes many chunks, falling just one: at a factor of 4 the burst's RMS of 0.5 would
  // reach 2.0, far into the limiter.
  EXPECT_EQ(m.gain_db, 0.0f);
}

TEST(LevelMeter, BytesOfFullScaleAndSilence) {
  // The argument is a mean square, and the byte is its decibels plus 100, held between 0 and 100:
  // 0.01 is -20 dB and gives 80, 4.0 would give 106 and is cut to 100, 1e-12 would give -20 and
  // becomes 0.
  EXPECT_EQ(level_byte(1.0), 100);
  EXPECT_EQ(level_byte(4.0), 100);
  EXPECT_EQ(level_byte(0.0), 0);
  EXPECT_EQ(level_byte(1e-12), 0);
  EXPECT_EQ(level_byte(0.01), 80);
  EXPECT_EQ(level_byte(std::pow(10.0, -2.05)), 80);  // 79.5 rounds away from zero
  EXPECT_EQ(level_byte(std::pow(10.0, -2.06)), 79);
}

}  // namespace
}  // namespace palvorin::audio
