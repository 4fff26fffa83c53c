#include "audio/wav.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "audio/pcm.hpp"
#include "audio/resample.hpp"
#include "audio/segments.hpp"
#include "base/text.hpp"
#include "records/io_error.hpp"
#include "store/read_file.hpp"

namespace palvorin::audio {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool id_at(std::span<const std::uint8_t> b, std::size_t at, const char (&four)[5]) {
  return std::memcmp(b.data() + at, four, 4) == 0;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Frames split_frames(std::span<const std::uint8_t> bytes, std::size_t frame_size) {
  return {bytes.first(bytes.size() / frame_size * frame_size), frame_size};
}

std::expected<Channels, std::string> read_wav(std::span<const std::uint8_t> contents) {
  if (contents.size() < 12 || !id_at(contents, 0, "RIFF") || !id_at(contents, 8, "WAVE"))
    return std::unexpected(std::string(kNotWav));
  std::uint16_t bits = 16;
  std::uint32_t rate = kSamplesPerSecond;
  std::uint16_t channels = 1;
  std::uint64_t at = 12;
  while (contents.size() - at >= 8) {
    const std::uint32_t size = u32_at(contents, at + 4);
    const std::uint64_t body_start = at + 8;
    const auto body =
        contents.subspan(body_start, std::min<std::uint64_t>(size, contents.size() - body_start));
    if (id_at(contents, at, "fmt ") && body.size() >= 16) {
      channels = u16_at(body, 2);
      rate = u32_at(body, 4);
      bits = u16_at(body, 14);
    } else if (id_at(contents, at, "data")) {
      if (bits != 16) return std::unexpected(std::string(kOnly16Bit));
      if (rate < kLowestWavRate || rate > kHighestWavRate)
        return std::unexpected(std::string(kNotWav));
      const std::size_t count = channels == 0 ? 1 : channels;
      return pcm16_to_16k_chunks(split_frames(body, 2 * count), rate, 0, count);
    }
    at = body_start + size + (size % 2);
    if (at > contents.size()) break;
  }
  return std::unexpected(std::string(kWavWithoutData));
}

Channels pcm16_to_16k_chunks(const Frames& frames, std::uint32_t rate, std::size_t first,
                             std::size_t last) {
  Channels out;
  const std::size_t n = frames.count();
  last = std::min(last, frames.frame_size / 2);  // a frame holds no more channels
  for (std::size_t c = first; c < last; ++c) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::int16_t>(u16_at(frames[i], 2 * c));
      samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    if (rate != kSamplesPerSecond && n > 0) {
      Resampler r = new_resampler(rate);
      auto converted = resample_to_16k(r, samples);
      const std::vector<float> zeros((r.taps.size() - 1) / 2 + 2, 0.0f);
      const auto tail = resample_to_16k(r, zeros);
      converted.insert(converted.end(), tail.begin(), tail.end());
      const std::uint64_t keep = static_cast<std::uint64_t>(n) * kSamplesPerSecond / rate;
      if (converted.size() > keep) converted.resize(keep);
      samples = std::move(converted);
    }
    out.push_back(std::move(samples));
  }
  return out;
}

std::vector<float> downmix_to_mono(const Channels& channels, float divisor, std::size_t samples) {
  std::vector<float> mono(samples, 0.0f);
  for (std::size_t i = 0; i < samples; ++i) {
    float sum = 0.0f;
    for (const auto& ch : channels) sum += i < ch.size() ? ch[i] : 0.0f;
    mono[i] = sum / divisor;
  }
  return mono;
}

std::string encode_wav_16k(std::span<const float> samples) {
  std::string out;
  out.reserve(kWavHeaderBytes + 2 * samples.size());
  const auto header = wav_header_16k(static_cast<std::uint32_t>(samples.size()));
  out.append(header.begin(), header.end());
  for (const float x : samples) {
    const auto v = static_cast<std::uint16_t>(pcm16_sample(x));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::expected<std::vector<float>, std::string> read_segments_audio(
    const std::filesystem::path& folder, std::uint32_t from, std::uint32_t to) {
  std::vector<float> joined;
  for (const auto& entry : read_segments(folder)) {
    if (entry.index < from || entry.index >= to) continue;
    const auto path = folder / segment_file_name(entry.index);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string(kSegmentMissing));
    const auto contents = store::read_whole_file(path);
    if (!contents) return std::unexpected(records::os_error_text(contents.error()));
    auto channels = read_wav(as_bytes(*contents));
    if (!channels) return std::unexpected(channels.error());
    const auto mono =
        downmix_to_mono(*channels, static_cast<float>(channels->size()), channels->front().size());
    joined.insert(joined.end(), mono.begin(), mono.end());
  }
  return joined;
}

namespace {

service::ApiError unreadable_recording() {
  return service::ApiError::temporary(base::swiss_spelling(kUnreadableRecording));
}

}  // namespace

service::ApiResult<service::AudioUpload> upload_wav(const std::filesystem::path& folder,
                                                    std::uint32_t from, std::uint32_t to) {
  const auto samples = read_segments_audio(folder, from, to);
  if (!samples) return std::unexpected(unreadable_recording());
  service::AudioUpload upload;
  upload.data = encode_wav_16k(*samples);
  upload.file_name = "audio.wav";
  upload.content_type = "audio/wav";
  upload.seconds = static_cast<double>(samples->size()) / kSamplesPerSecond;
  std::error_code ignored;
  std::filesystem::remove(folder / "tmp", ignored);
  return upload;
}

service::ApiResult<service::AudioUpload> upload_whole_recording(
    const std::filesystem::path& folder) {
  if (!list_unlisted_segments(folder)) return std::unexpected(unreadable_recording());
  const auto entries = read_segments(folder);
  if (entries.empty() && holds_segment_files(folder))
    return std::unexpected(unreadable_recording());
  return upload_wav(folder, 0, entries.empty() ? 0 : entries.back().index + 1);
}

}  // namespace palvorin::audio
