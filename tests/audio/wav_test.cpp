/*
 * Tests reading and writing WAV data byte by byte, and the conversion of 16-bit PCM to 16 kHz
 * float channels. Small builders assemble files from chunks, so that a test can state wrong sizes,
 * odd lengths or strange formats on purpose. The reader walks these chunks, splits the data into
 * frames and resamples each channel. Reading divides by 32768 while writing multiplies by 32767
 * and truncates, so a round trip is close but not exact.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "audio/wav.hpp"

namespace palvorin::audio {
namespace {

// Only a view: the string must outlive it. A temporary passed straight to read_wav lives until
// that call returns.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Low byte first, as WAV demands on any host: 16000 is 0x3E80 and becomes 80 3E.
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// The size field is independent of the body, so a chunk can claim more bytes than it has. No pad
// byte is added after an odd body; the caller has to do that.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t size) {
  return id + le32(size) + body;
}
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

// Builds the 16-byte format body, deriving byte rate and frame size from the other values: stereo
// at 44100 Hz with 16 bits gives 176400 bytes a second and 4 bytes a frame.
std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                           le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits));
}

// The outer size is left at 0, and the accepted files below show that the reader does not depend
// on it.
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(0) + "WAVE" + chunks;
}

std::string samples16(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (auto v : values) out += le16(static_cast<std::uint16_t>(v));
  return out;
}

// The first case is one byte short of the 12-byte file header, and its length is given explicitly
// because the string contains zero bytes. The rates 7999 and 768001 lie just outside the accepted
// range.
TEST(ReadWav, RefusesWhatIsNoUsableWav) {
  const struct {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), "keine WAV-Datei"},
      {"other identifier", "RIFX" + le32(0) + "WAVE" + chunk("data", samples16({1})),
       "keine WAV-Datei"},
      {"not WAVE", "RIFF" + le32(0) + "AVI " + chunk("data", samples16({1})), "keine WAV-Datei"},
      {"24 bits", riff(fmt(1, 1, 16000, 24) + chunk("data", "abcdef")), "nur 16-Bit-WAV"},
      {"no data chunk", riff(fmt(1, 1, 16000, 16)), "WAV ohne Daten"},
      {"header only", riff(""), "WAV ohne Daten"},
      // A refused rate says what is refused.
      {"rate 0", riff(fmt(1, 1, 0, 16) + chunk("data", samples16({1, 2}))),
       "Abtastrate 0 Hz wird nicht unterstützt"},
      {"rate 1", riff(fmt(1, 1, 1, 16) + chunk("data", samples16({1, 2}))),
       "Abtastrate 1 Hz wird nicht unterstützt"},
      {"rate 7999", riff(fmt(1, 1, 7999, 16) + chunk("data", samples16({1, 2}))),
       "Abtastrate 7999 Hz wird nicht unterstützt"},
      {"rate 768001", riff(fmt(1, 1, 768001, 16) + chunk("data", samples16({1, 2}))),
       "Abtastrate 768001 Hz wird nicht unterstützt"},
  };
  for (const auto& c : cases) {
    const auto r = read_wav(bytes_of(c.file));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Without a usable format chunk the data is taken as 16 kHz mono. In the oversized case the chunk
// claims 1000 bytes but holds five values; two stereo frames are read and the lone 7 is dropped. A
// format chunk after the data comes too late to matter, so its 24 bits cause no error.
TEST(ReadWav, ReadsSixteenBitDataWhateverTheChunksAround) {
  const std::vector<float> pair{0.5f, -1.0f};
  const struct {
    const char* name;
    std::string file;
    std::vector<std::vector<float>> channels;
  } cases[] = {
      {"no fmt chunk: 16 kHz mono", riff(chunk("data", samples16({16384, -32768}))), {pair}},
      {"float tag but 16 bits",
       riff(fmt(3, 1, 16000, 16) + chunk("data", samples16({16384, -32768}))),
       {pair}},
      {"odd chunk skipped with its pad byte",
       riff(chunk("LIST", "abc") + std::string(1, '\0') + fmt(1, 1, 16000, 16) +
            chunk("data", samples16({16384, -32768}))),
       {pair}},
      {"short fmt chunk skipped",
       riff(chunk("fmt ", std::string(14, '\0')) + chunk("data", samples16({16384, -32768}))),
       {pair}},
      {"data size beyond the file: whole frames",
       riff(fmt(1, 2, 16000, 16) + chunk("data", samples16({16384, 0, -32768, 8192, 7}), 1000)),
       {{0.5f, -1.0f}, {0.0f, 0.25f}}},
      {"zero channels count as one",
       riff(fmt(1, 0, 16000, 16) + chunk("data", samples16({16384}))),
       {{0.5f}}},
      {"later chunks ignored",
       riff(chunk("data", samples16({16384})) + fmt(1, 2, 44100, 24)),
       {{0.5f}}},
  };
  for (const auto& c : cases) {
    const auto r = read_wav(bytes_of(c.file));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.channels) << c.name;
  }
}

// Both limits are included. Two samples at 8000 Hz double to 4, and 96000 bytes are 48000 samples,
// which at 768000 Hz shrink by 48 to 1000.
TEST(ReadWav, AcceptsTheOuterRates) {
  const auto low =
      read_wav(bytes_of(riff(fmt(1, 1, 8000, 16) + chunk("data", samples16({16384, 16384})))));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->front().size(), 4U);
  const auto high =
      read_wav(bytes_of(riff(fmt(1, 1, 768000, 16) + chunk("data", std::string(96000, '\0')))));
  ASSERT_TRUE(high);
  EXPECT_EQ(high->front().size(), 1000U);
}

TEST(ReadWav, StereoSecondAt44100GivesSixteenThousandSamplesPerChannel) {
  std::string data;
  for (int i = 0; i < 44100; ++i) {
    const double t = i / 44100.0;
    data += samples16({static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t)),
                       static_cast<std::int16_t>(-8000 * std::sin(2 * M_PI * 440 * t))});
  }
  const auto r = read_wav(bytes_of(riff(fmt(1, 2, 44100, 16) + chunk("data", data))));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2U);
  EXPECT_EQ((*r)[0].size(), 16000U);
  EXPECT_EQ((*r)[1].size(), 16000U);
  // The filter's delay is flushed: the tone runs to the last sample, in phase.
  const double t_last = 15999 / 16000.0;
  EXPECT_NEAR((*r)[0].back(), 8000 / 32768.0 * std::sin(2 * M_PI * 440 * t_last), 0.01);
  // The right channel was written as the left one negated, so a mix-up of the channels or their
  // state would show here.
  EXPECT_NEAR((*r)[1][8000], -(*r)[0][8000], 1e-6);
}

// Converted a block at a time, a file gives exactly the samples it gives
// converted at once, whatever the blocks' sizes, so a long file can be read
// in pieces.
TEST(Pcm16To16k, BlocksJoinedAreTheWholeConversion) {
  std::string data;
  for (int i = 0; i < 44100; ++i)
    data += samples16({static_cast<std::int16_t>(9000 * std::sin(i * 0.07)),
                       static_cast<std::int16_t>(i % 3000 - 1500)});
  for (const std::uint32_t rate : {44100u, 16000u, 8000u}) {
    const auto whole = pcm16_to_16k_chunks(split_frames(bytes_of(data), 4), rate, 0, 2);
    for (const std::size_t block : {1u, 997u, 16384u}) {
      // The total number of frames is given up front; each frame has 4 bytes, two channels of 16
      // bits.
      Pcm16To16k convert(rate, 0, 2, data.size() / 4);
      Channels joined(2);
      // Stepping by block * 4 bytes keeps frames whole across blocks, and min shortens the last
      // one.
      for (std::size_t at = 0; at < data.size(); at += block * 4) {
        const auto part = bytes_of(data).subspan(at, std::min(block * 4, data.size() - at));
        const auto out = convert.push(split_frames(part, 4));
        for (std::size_t c = 0; c < 2; ++c)
          joined[c].insert(joined[c].end(), out[c].begin(), out[c].end());
      }
      // Without finish, the samples still held back by the filter's delay would be missing and the
      // sizes below would differ.
      const auto tail = convert.finish();
      for (std::size_t c = 0; c < tail.size(); ++c)
        joined[c].insert(joined[c].end(), tail[c].begin(), tail[c].end());
      // The same samples, up to the last bit of the interpolation's
      // position, which blocks of other sizes round apart.
      for (std::size_t c = 0; c < 2; ++c) {
        // Sizes are asserted first because the loop below indexes both vectors.
        ASSERT_EQ(joined[c].size(), whole[c].size()) << rate << " Hz in blocks of " << block;
        float most = 0;
        for (std::size_t i = 0; i < whole[c].size(); ++i)
          most = std::max(most, std::fabs(joined[c][i] - whole[c][i]));
        EXPECT_LT(most, 1e-5f) << rate << " Hz in blocks of " << block << ", channel " << c;
      }
    }
  }
}

// Seven bytes in frames of 3 give two frames, and the "g" left over is dropped. A frame larger
// than the data gives none.
TEST(Frames, SplitKeepsOnlyWholeFrames) {
  const std::string b = "abcdefg";
  const auto frames = split_frames(bytes_of(b), 3);
  ASSERT_EQ(frames.count(), 2U);
  EXPECT_EQ(frames[1][0], 'd');
  EXPECT_EQ(split_frames(bytes_of(b), 8).count(), 0U);
}

// The divisor is passed in, not taken from the channel count: (0.5 + 0.5) / 1 = 1. The last
// argument is the number of frames to mix.
TEST(Downmix, SumsChannelsOverTheDivisor) {
  const Channels ch{{1.0f, 0.5f, 0.25f}, {0.0f, 0.5f, -0.25f}};
  EXPECT_EQ(downmix_to_mono(ch, 2.0f, 3), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(downmix_to_mono(ch, 1.0f, 2), (std::vector<float>{1.0f, 1.0f}));
}

TEST(EncodeWav, HeaderAndTruncatedSamples) {
  const std::vector<float> s{0.5f, -1.0f};
  const auto wav = encode_wav_16k(s);
  const auto header = wav_header_16k(2);
  EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
  EXPECT_EQ(wav.substr(44), samples16({16383, -32767}));
  // The first size counts everything after its own field: 36 more header bytes plus 4 bytes of
  // data make 40. The byte rate is 16000 * 2 = 32000.
  const std::string expected_header = "RIFF" + le32(40) + "WAVE" + "fmt " + le32(16) + le16(1) +
                                      le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16) +
                                      "data" + le32(4);
  EXPECT_EQ(wav.substr(0, 44), expected_header);
  EXPECT_EQ(encode_wav_16k({}).size(), 44U);
}

}  // namespace
}  // namespace palvorin::audio
