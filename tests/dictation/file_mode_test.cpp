/*
 * Covers what happens to a sound file before recognition: the test for silence, the preparation of
 * its channels, and the context taken from environment variables. Audio is handled as float
 * samples at 16000 per second, and loudness is judged in frames of 0.1 s. The silence test and the
 * preparation each exist for a whole signal and for one that arrives in blocks, and the tests hold
 * the block forms to the same rules. For blocks, push is called in file order and finish comes
 * last.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dictation/file_mode.hpp"

namespace palvorin::dictation {
namespace {

// `loud` frames of 0.1 s at -20 dB, then quiet ones up to `total` samples.
std::vector<float> frames(std::size_t total, std::size_t loud_samples) {
  std::vector<float> s(total, 0.0001f);
  // The sign alternates at an amplitude of 0.1, which is -20 dB. The quiet value 0.0001 is -80 dB,
  // so the two kinds of frame lie far from any threshold in between.
  for (std::size_t i = 0; i < loud_samples && i < total; ++i) s[i] = i % 2 ? 0.1f : -0.1f;
  return s;
}

TEST(FileModeAudio, SilenceTestCountsDurationAndVoicedFrames) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    bool refused;
  };
  // 3200 samples make two loud frames, silence follows up to 8000, and the last 800 are half a
  // frame. That half frame has to count as the third voiced one for the signal to pass.
  std::vector<float> loud_tail = frames(8000 + 800, 3200);
  for (std::size_t i = 8000; i < loud_tail.size(); ++i) loud_tail[i] = 0.1f;  // a short last frame
  // Both conditions must hold: at least 8000 samples (0.5 s) and at least three voiced frames,
  // which is 3 * 1600 = 4800 loud samples here.
  const std::vector<Case> cases = {
      {"0.5 s, all voiced", frames(8000, 8000), false},
      {"one sample short of 0.5 s", frames(7999, 7999), true},
      {"three voiced frames", frames(16000, 4800), false},
      {"two voiced frames", frames(16000, 3200), true},
      {"two frames and a loud short last one", loud_tail, false},
      {"nothing", {}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation::silent_or_too_short(c.samples), c.refused) << c.what;
}

TEST(FileModeAudio, ChannelsArePreparedByKind) {
  const std::vector<float> left(16000, 0.5f), right(16000, -0.5f);
  const auto dictation = dictation::prepare_file_audio({left, right}, false);
  EXPECT_EQ(dictation.samples.size(), 16000u);
  EXPECT_FALSE(dictation.channel_pair);
  // (0.5 + -0.5) / 2 = 0. A dictation is averaged even with two channels and gets no channel pair.
  EXPECT_EQ(dictation.samples[100], 0.0f);  // the average of opposite channels

  const auto stereo_meeting = dictation::prepare_file_audio({left, right}, true);
  ASSERT_TRUE(stereo_meeting.channel_pair);
  EXPECT_EQ(stereo_meeting.channel_pair->first, left);
  EXPECT_EQ(stereo_meeting.channel_pair->second, right);
  EXPECT_EQ(stereo_meeting.samples.size(), 16000u);
  // A pair needs a meeting with exactly two channels; one or three give only the mixed samples.
  EXPECT_FALSE(dictation::prepare_file_audio({left}, true).channel_pair);
  EXPECT_FALSE(dictation::prepare_file_audio({left, right, left}, true).channel_pair);
}

// A file read in blocks of any size is prepared as it is prepared at once:
// a meeting is mixed in whole quarter seconds however the blocks fall.
TEST(FileModeAudio, BlocksArePreparedAsTheWhole) {
  for (const bool meeting : {false, true}) {
    for (const std::size_t channels : {1u, 2u, 3u}) {
      // 21000 samples are five quarter seconds of 4000 and a rest of 1000. Blocks of 3333 don't
      // line up with either, so push has to carry samples over from one block to the next.
      std::vector<std::vector<float>> signal(channels, std::vector<float>(21000));
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < 21000; ++i)
          signal[c][i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (c + 1)));
      const auto whole = dictation::prepare_file_audio(signal, meeting).samples;
      ASSERT_EQ(whole.size(), 21000u);
      FilePreparer prepare(meeting, channels);
      std::vector<float> joined;
      for (std::size_t at = 0; at < 21000; at += 3333) {
        std::vector<std::vector<float>> block;
        for (const auto& ch : signal)
          block.emplace_back(
              ch.begin() + static_cast<std::ptrdiff_t>(at),
              ch.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + 3333, 21000)));
        const auto out = prepare.push(std::move(block));
        // The pair is present in each block's result and does not wait for finish.
        EXPECT_EQ(out.channel_pair.has_value(), meeting && channels == 2);
        joined.insert(joined.end(), out.samples.begin(), out.samples.end());
      }
      // Returns the samples held back for an unfinished quarter second; without them the joined
      // signal could end short of 21000.
      const auto rest = prepare.finish().samples;
      joined.insert(joined.end(), rest.begin(), rest.end());
      // Compares floats exactly, which works only if both ways mix the same stretches with the
      // same arithmetic.
      EXPECT_EQ(joined, whole) << meeting << " " << channels;
    }
  }
}

// The silence test is settled as soon as the signal is long and voiced
// enough, so a long file need not be read twice to the end.
TEST(FileModeAudio, TheSilenceTestPassesAsSoonAsItCan) {
  VoiceCheck check;
  const std::vector<float> loud(1600, 0.1f), quiet(1600, 0.0f);
  // Three loud blocks already give enough voiced frames, but only 4800 samples. The two quiet ones
  // bring 6400 and then 8000, where the length condition is met too.
  for (int i = 0; i < 3; ++i) check.push(loud);
  EXPECT_FALSE(check.passed()) << "0.3 s is not 0.5 s yet";
  check.push(quiet);
  EXPECT_FALSE(check.passed());
  check.push(std::vector<float>(1600, 0.0f));
  EXPECT_TRUE(check.passed());
  EXPECT_FALSE(check.silent_or_too_short());
}

TEST(FileModeContext, TestVariablesGiveADictationItsField) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Vars vars;
    std::string tone_setting;
    std::optional<records::ContextFile> context;
  };
  // Without a readable field there is no context, whatever else is set. Only the exact value "1"
  // turns formulating on, so "true" and " 1" don't. Material is trimmed and dropped when blank.
  // With "auto" the field picks the tone (chat casual, mail formal, note none), while any other
  // setting here is taken over for whichever field.
  const std::vector<Case> cases = {
      {{{"PALVORIN_TEST_MATERIAL", "x"}, {"PALVORIN_TEST_FORMULATE", "1"}}, "auto", std::nullopt},
      {{{"PALVORIN_TEST_FIELD", "chat"}}, "auto", records::ContextFile{"chat", std::nullopt, false, "casual"}},
      {{{"PALVORIN_TEST_FIELD", "mail"}, {"PALVORIN_TEST_FORMULATE", "true"}}, "auto",
       records::ContextFile{"mail", std::nullopt, false, "formal"}},
      {{{"PALVORIN_TEST_FIELD", "note"}, {"PALVORIN_TEST_FORMULATE", " 1"}}, "auto",
       records::ContextFile{"note", std::nullopt, false, std::nullopt}},
      {{{"PALVORIN_TEST_FIELD", "note"}, {"PALVORIN_TEST_FORMULATE", "1"}, {"PALVORIN_TEST_MATERIAL", " a "}},
       "formal", records::ContextFile{"note", "a", true, "formal"}},
      {{{"PALVORIN_TEST_FIELD", "Wunsch"}, {"PALVORIN_TEST_MATERIAL", "  "}}, "casual",
       records::ContextFile{"Wunsch", std::nullopt, false, "casual"}},
      {{{"PALVORIN_TEST_FIELD", "\xff"}}, "auto", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation::context_from_env(platform::fixed_env(c.vars), c.tone_setting), c.context);

  const auto long_material = dictation::context_from_env(
      platform::fixed_env(
          {{"PALVORIN_TEST_FIELD", "note"}, {"PALVORIN_TEST_MATERIAL", std::string(20001, 'x')}}),
      "auto");
  // Material over the limit is cut and not refused: of 20001 characters, 20000 remain.
  EXPECT_EQ(long_material->material->size(), 20000u);
}

}  // namespace
}  // namespace palvorin::dictation
