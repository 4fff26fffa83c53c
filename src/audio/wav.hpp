// WAV files in and out: any 16-bit PCM file read into 16 kHz channel lists,
// 16 kHz mono samples written as a WAV file in memory, and a recording's
// segments read back as one signal and prepared for the upload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/resample.hpp"
#include "service/errors.hpp"
#include "service/server.hpp"

namespace palvorin::audio {

inline constexpr std::string_view kNotWav = "keine WAV-Datei";
inline constexpr std::string_view kWavWithoutData = "WAV ohne Daten";
inline constexpr std::string_view kOnly16Bit = "nur 16-Bit-WAV";
inline constexpr std::string_view kSegmentMissing = "Segment fehlt.";
inline constexpr std::string_view kUnreadableRecording = "Aufnahme ließ sich nicht lesen.";

// The rates a file may state: below or above them the conversion would
// expand a small file into gigabytes or build a filter of millions of taps.
inline constexpr std::uint32_t kLowestWavRate = 8000;
inline constexpr std::uint32_t kHighestWavRate = 768000;

// One list of 16 kHz samples per channel, all of the same length.
using Channels = std::vector<std::vector<float>>;

// The whole frames of interleaved sample data; a shorter remainder is left out.
struct Frames {
  std::span<const std::uint8_t> bytes;
  std::size_t frame_size = 2;
  std::size_t count() const { return bytes.size() / frame_size; }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return bytes.subspan(i * frame_size, frame_size);
  }
};
Frames split_frames(std::span<const std::uint8_t> bytes, std::size_t frame_size);

// "Abtastrate 4000 Hz wird nicht unterstützt" for a rate outside 8 to 768 kHz.
std::string unsupported_rate_text(std::uint32_t rate);

// Where a WAV file's samples lie: its data chunk's body, cut to whole frames
// and to the end of the file, with the format the chunks before it stated.
struct WavLayout {
  std::uint32_t rate = 16000;
  std::size_t channels = 1;  // at least 1
  std::uint64_t data_offset = 0;
  std::uint64_t frames = 0;
  std::size_t frame_size() const { return 2 * channels; }
};

// Up to `count` bytes of the file from `offset` (fewer only at its end), or
// the errno of a failed read.
using ReadAt = std::function<std::expected<std::vector<std::uint8_t>, int>(std::uint64_t offset,
                                                                           std::size_t count)>;

// Walks the chunks of a WAV file of `size` bytes, reading only chunk headers
// and the format chunk. The refusals are read_wav's; a failed read is an
// errno.
std::expected<WavLayout, std::variant<std::string, int>> read_wav_layout(const ReadAt& read,
                                                                         std::uint64_t size);

// Reads a WAV file of 16-bit samples at any rate from 8 to 768 kHz into
// 16 kHz channel lists.
std::expected<Channels, std::string> read_wav(std::span<const std::uint8_t> contents);

// The 16 kHz conversion of 16-bit frames at any rate, a block at a time:
// the blocks' results joined are the whole signal's, and memory does not
// grow with its length. Knowing the whole length up front, it ends each
// channel at floor(total frames x 16000 / rate) samples, as one call would.
class Pcm16To16k {
 public:
  Pcm16To16k(std::uint32_t rate, std::size_t first, std::size_t last, std::uint64_t total_frames);
  // The next frames' samples of each channel of [first, last).
  Channels push(const Frames& frames);
  // What the filter still holds, flushed with zeros.
  Channels finish();

 private:
  Channels limit(Channels out);
  std::uint32_t rate_;
  std::size_t first_, last_;
  std::uint64_t keep_;
  std::uint64_t given_ = 0;
  std::vector<std::uint64_t> produced_;
  std::vector<Resampler> resamplers_;
};

// Converts the channels [first, last) of 16-bit little-endian frames at
// `rate` Hz to 16 kHz, flushing the filter's delay so the end is kept.
Channels pcm16_to_16k_chunks(const Frames& frames, std::uint32_t rate, std::size_t first,
                             std::size_t last);

// For each sample index below `samples`, the sum over all channels divided
// by `divisor`.
std::vector<float> downmix_to_mono(const Channels& channels, float divisor, std::size_t samples);

// A 16 kHz mono 16-bit WAV file holding `samples`.
std::string encode_wav_16k(std::span<const float> samples);
// The samples as the data of such a file: 16-bit little-endian values.
void append_pcm16(std::string& out, std::span<const float> samples);

// The listed segments with from <= index < to, read and joined in index
// order; "Segment fehlt." when a listed file is gone.
std::expected<std::vector<float>, std::string> read_segments_audio(
    const std::filesystem::path& folder, std::uint32_t from, std::uint32_t to);

// The same samples one segment at a time, in index order, so that only one
// segment is in memory: `take` gets each segment's mono samples; its first
// failure is returned, and no later segment is handed to it.
using SegmentSink = std::function<std::expected<void, std::string>(std::span<const float>)>;
std::expected<void, std::string> stream_segments_audio(const std::filesystem::path& folder,
                                                       std::uint32_t from, std::uint32_t to,
                                                       const SegmentSink& take);

// The segments [from, to) as one WAV file for the service, "audio.wav" of
// type "audio/wav". Any failure to read them is a temporary error with one
// text, so the recording is tried again later.
service::ApiResult<service::AudioUpload> upload_wav(const std::filesystem::path& folder,
                                                    std::uint32_t from, std::uint32_t to);

// A finished recording's whole audio for the service, segments 0 to the
// highest listed one. Finished segment files that segments.txt lacks are
// listed first; when that fails, or no segment is listed while segment files
// lie in the folder, the recording is not sent empty or with a gap: the
// result is the temporary error of `upload_wav`, so it waits and is tried
// again.
service::ApiResult<service::AudioUpload> upload_whole_recording(
    const std::filesystem::path& folder);

}  // namespace palvorin::audio
