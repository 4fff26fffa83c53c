/*
 * Turns 16-bit WAV data into 16 kHz float channels and 16 kHz samples back into WAV bytes.
 * read_wav_layout finds the format and the sample bytes, split_frames cuts them into frames, and
 * Pcm16To16k scales and resamples them, its filter state carried from one push to the next until
 * finish flushes it. The segment functions share for_each_segment, which reads each listed file
 * through read_wav and averages its channels to mono. They differ in what they do with that
 * signal: join it as floats, hand it on, or append it as 16-bit bytes behind a header filled in
 * last.
 */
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

// Little-endian; the caller has checked that at + 1 lies inside `b`.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The bytes 80 3E 00 00 give 0x3E80 = 16000. Each byte is widened before its shift, since a top
// byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The array type admits only literals of exactly four characters plus their NUL, so memcmp never
// reads past a shorter one.
bool id_at(std::span<const std::uint8_t> b, std::size_t at, const char (&four)[5]) {
  return std::memcmp(b.data() + at, four, 4) == 0;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// 10 bytes in frames of 4 keep 8. `frame_size` must not be 0; WavLayout::frame_size() gives at
// least 2.
Frames split_frames(std::span<const std::uint8_t> bytes, std::size_t frame_size) {
  return {bytes.first(bytes.size() / frame_size * frame_size), frame_size};
}

std::string unsupported_rate_text(std::uint32_t rate) {
  return "Abtastrate " + std::to_string(rate) + " Hz wird nicht unterstützt";
}

std::expected<WavLayout, std::variant<std::string, int>> read_wav_layout(const ReadAt& read,
                                                                         std::uint64_t size) {
  using Failure = std::variant<std::string, int>;
  auto refused = [](std::string_view text) { return std::unexpected(Failure(std::string(text))); };
  // Wraps the reader's errno in the variant, whose held type tells a failed read (int) from a
  // refused file (string).
  auto bytes_at = [&](std::uint64_t offset,
                      std::size_t count) -> std::expected<std::vector<std::uint8_t>, Failure> {
    auto got = read(offset, count);
    if (!got) return std::unexpected(Failure(got.error()));
    return std::move(*got);
  };
  if (size < 12) return refused(kNotWav);
  auto head = bytes_at(0, 12);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 12 || !id_at(*head, 0, "RIFF") || !id_at(*head, 8, "WAVE"))
    return refused(kNotWav);
  // A data chunk met before any format chunk is read with these defaults: 16 bits and WavLayout's
  // 16 kHz mono.
  std::uint16_t bits = 16;
  WavLayout layout;
  std::uint64_t at = 12;
  while (size - at >= 8) {
    auto chunk = bytes_at(at, 8);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->size() < 8) break;  // the file shrank meanwhile
    const std::uint32_t chunk_size = u32_at(*chunk, 4);
    const std::uint64_t body_start = at + 8;
    // A chunk that claims more than the file holds is cut at the end of the file, so a recording
    // with a too large data size still gives the samples that are there.
    const std::uint64_t body_size = std::min<std::uint64_t>(chunk_size, size - body_start);
    if (id_at(*chunk, 0, "fmt ") && body_size >= 16) {
      auto fmt = bytes_at(body_start, 16);
      if (!fmt) return std::unexpected(fmt.error());
      if (fmt->size() < 16) break;
      // A stated channel count of 0 becomes 1, which keeps frame_size() from being 0 when the
      // frames are divided by it below.
      layout.channels = std::max<std::uint16_t>(u16_at(*fmt, 2), 1);
      layout.rate = u32_at(*fmt, 4);
      bits = u16_at(*fmt, 14);
    } else if (id_at(*chunk, 0, "data")) {
      if (bits != 16) return refused(kOnly16Bit);
      if (layout.rate < kLowestWavRate || layout.rate > kHighestWavRate)
        return std::unexpected(Failure(unsupported_rate_text(layout.rate)));
      layout.data_offset = body_start;
      layout.frames = body_size / layout.frame_size();
      return layout;
    }
    // Chunk bodies are padded to an even length: a body of 5 bytes takes 6. A format chunk of 16
    // bytes at offset 12 leads to 12 + 8 + 16 = 36. The stated size counts here, not the cut one,
    // and the 64-bit sum cannot wrap.
    at = body_start + chunk_size + (chunk_size % 2);
    // Past the end, the unsigned `size - at` in the loop condition would wrap to a huge number and
    // the walk would go on.
    if (at > size) break;
  }
  return refused(kWavWithoutData);
}

std::expected<Channels, std::string> read_wav(std::span<const std::uint8_t> contents) {
  // read_wav_layout asks only for offsets up to contents.size(), so the subtraction does not wrap.
  // This reader never returns an errno, which is why the error below can be taken as a string.
  const ReadAt read = [contents](std::uint64_t offset, std::size_t count) {
    const auto part =
        contents.subspan(offset, std::min<std::uint64_t>(count, contents.size() - offset));
    return std::expected<std::vector<std::uint8_t>, int>(
        std::vector<std::uint8_t>(part.begin(), part.end()));
  };
  const auto layout = read_wav_layout(read, contents.size());
  if (!layout) return std::unexpected(std::get<std::string>(layout.error()));
  const auto body = contents.subspan(layout->data_offset, layout->frames * layout->frame_size());
  return pcm16_to_16k_chunks(split_frames(body, layout->frame_size()), layout->rate, 0,
                             layout->channels);
}

// 100 frames at 48000 Hz give keep_ = 100 x 16000 / 48000 = 33. Raising last_ to at least first_
// keeps the size of produced_ from wrapping, and a rate of 0 is divided as 1. At 16 kHz no
// resampler is made, and push passes the scaled samples through.
Pcm16To16k::Pcm16To16k(std::uint32_t rate, std::size_t first, std::size_t last,
                       std::uint64_t total_frames)
    : rate_(rate),
      first_(first),
      last_(std::max(first, last)),
      keep_(total_frames * kSamplesPerSecond / std::max<std::uint32_t>(rate, 1)),
      produced_(last_ - first_, 0) {
  if (rate_ != kSamplesPerSecond)
    for (std::size_t c = first_; c < last_; ++c) resamplers_.push_back(new_resampler(rate_));
}

// Index c counts from first_, as in produced_. With keep_ = 33 and 30 samples already given, a
// block of 5 is cut to 3 and later ones to none. Signals already at 16 kHz are counted but not
// cut.
Channels Pcm16To16k::limit(Channels out) {
  for (std::size_t c = 0; c < out.size(); ++c) {
    if (rate_ != kSamplesPerSecond) {
      const std::uint64_t room = keep_ > produced_[c] ? keep_ - produced_[c] : 0;
      if (out[c].size() > room) out[c].resize(static_cast<std::size_t>(room));
    }
    produced_[c] += out[c].size();
  }
  return out;
}

Channels Pcm16To16k::push(const Frames& frames) {
  Channels out;
  const std::size_t n = frames.count();
  given_ += n;
  const std::size_t last =
      std::min(last_, frames.frame_size / 2);  // a frame holds no more channels
  for (std::size_t c = first_; c < last; ++c) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The cast to a signed value comes before the scaling: the bytes 00 80 are -32768 and become
      // -1.0, and 32767 ends just below 1.0.
      const auto v = static_cast<std::int16_t>(u16_at(frames[i], 2 * c));
      samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    if (rate_ != kSamplesPerSecond) samples = resample_to_16k(resamplers_[c - first_], samples);
    out.push_back(std::move(samples));
  }
  return limit(std::move(out));
}

// Call it once, after the last push. At 16 kHz there are no resamplers, so the result is an empty
// list of channels.
Channels Pcm16To16k::finish() {
  Channels out(resamplers_.size());
  // A signal without samples has no tail either.
  if (given_ > 0) {
    for (std::size_t c = 0; c < resamplers_.size(); ++c) {
      Resampler& r = resamplers_[c];
      // Half the filter's length is its delay; two more zeros round it up generously, and limit()
      // cuts off what exceeds keep_. A filter of 101 taps gets 52 zeros.
      const std::vector<float> zeros((r.taps.size() - 1) / 2 + 2, 0.0f);
      out[c] = resample_to_16k(r, zeros);
    }
  }
  return limit(std::move(out));
}

Channels pcm16_to_16k_chunks(const Frames& frames, std::uint32_t rate, std::size_t first,
                             std::size_t last) {
  last = std::min(last, frames.frame_size / 2);
  Pcm16To16k convert(rate, first, last, frames.count());
  Channels out = convert.push(frames);
  Channels tail = convert.finish();
  // At 16 kHz the tail has no channels and `out` stays as it is.
  for (std::size_t c = 0; c < tail.size() && c < out.size(); ++c)
    out[c].insert(out[c].end(), tail[c].begin(), tail[c].end());
  return out;
}

// A channel shorter than `samples` counts as silence from its end on.
std::vector<float> downmix_to_mono(const Channels& channels, float divisor, std::size_t samples) {
  std::vector<float> mono(samples, 0.0f);
  for (std::size_t i = 0; i < samples; ++i) {
    float sum = 0.0f;
    for (const auto& ch : channels) sum += i < ch.size() ? ch[i] : 0.0f;
    mono[i] = sum / divisor;
  }
  return mono;
}

void append_pcm16(std::string& out, std::span<const float> samples) {
  for (const float x : samples) {
    // As an unsigned value the shift yields the plain high byte: -2 is 0xFFFE and is written as FE
    // FF.
    const auto v = static_cast<std::uint16_t>(pcm16_sample(x));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
}

namespace {

// The samples the listed segments of [from, to) hold at most, from their
// files' sizes: enough room to join them without growing.
std::uint64_t room_for_segments(const std::filesystem::path& folder,
                                const std::vector<SegmentEntry>& entries, std::uint32_t from,
                                std::uint32_t to) {
  std::uint64_t samples = 0;
  for (const auto& entry : entries) {
    if (entry.index < from || entry.index >= to) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder / segment_file_name(entry.index), ec);
    // A file whose size cannot be read adds nothing here; the result only sizes a buffer, and
    // for_each_segment reports the file.
    if (!ec && size > kWavHeaderBytes) samples += (size - kWavHeaderBytes) / 2;
  }
  return samples;
}

// Reads the listed segments of [from, to) one after the other and hands
// each one's samples, its channels averaged, to `take`; so only one segment
// is held at a time besides what `take` keeps.
template <class Take>
std::expected<void, std::string> for_each_segment(const std::filesystem::path& folder,
                                                  const std::vector<SegmentEntry>& entries,
                                                  std::uint32_t from, std::uint32_t to, Take take) {
  // Indices missing from the list are passed over, but a listed file that is gone or unreadable
  // ends the walk. What `take` got before that stays with it.
  for (const auto& entry : entries) {
    if (entry.index < from || entry.index >= to) continue;
    const auto path = folder / segment_file_name(entry.index);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string(kSegmentMissing));
    const auto contents = store::read_whole_file(path);
    if (!contents) return std::unexpected(records::os_error_text(contents.error()));
    auto channels = read_wav(as_bytes(*contents));
    if (!channels) return std::unexpected(channels.error());
    // front() exists even for a file without samples, since the layout has at least one channel
    // and each gets a list. Dividing by the channel count makes the sum an average.
    take(
        downmix_to_mono(*channels, static_cast<float>(channels->size()), channels->front().size()));
  }
  return {};
}

}  // namespace

std::string encode_wav_16k(std::span<const float> samples) {
  std::string out;
  out.reserve(kWavHeaderBytes + 2 * samples.size());
  const auto header = wav_header_16k(static_cast<std::uint32_t>(samples.size()));
  out.append(header.begin(), header.end());
  append_pcm16(out, samples);
  return out;
}

std::expected<std::vector<float>, std::string> read_segments_audio(
    const std::filesystem::path& folder, std::uint32_t from, std::uint32_t to) {
  const auto entries = read_segments(folder);
  std::vector<float> joined;
  joined.reserve(room_for_segments(folder, entries, from, to));
  auto read = for_each_segment(folder, entries, from, to, [&](const std::vector<float>& mono) {
    joined.insert(joined.end(), mono.begin(), mono.end());
  });
  if (!read) return std::unexpected(read.error());
  return joined;
}

std::expected<void, std::string> stream_segments_audio(const std::filesystem::path& folder,
                                                       std::uint32_t from, std::uint32_t to,
                                                       const SegmentSink& take) {
  std::expected<void, std::string> taken;
  auto read = for_each_segment(folder, read_segments(folder), from, to,
                               [&](const std::vector<float>& mono) {
                                 // Once `take` has failed, `taken` keeps that error and later
                                 // segments are not handed over.
                                 if (taken) taken = take(mono);
                               });
  if (!read) return read;
  return taken;
}

namespace {

// The text's "ließ" becomes "liess" here.
service::ApiError unreadable_recording() {
  return service::ApiError::temporary(base::swiss_spelling(kUnreadableRecording));
}

}  // namespace

service::ApiResult<service::AudioUpload> upload_wav(const std::filesystem::path& folder,
                                                    std::uint32_t from, std::uint32_t to) {
  // Written straight into the file's bytes, a segment at a time: the
  // signal is never held as floats as a whole.
  const auto entries = read_segments(folder);
  // Zero bytes hold the header's place, because the sample count is known only after the last
  // segment; the real header is copied over them below.
  std::string wav(kWavHeaderBytes, '\0');
  wav.reserve(kWavHeaderBytes + 2 * room_for_segments(folder, entries, from, to));
  auto read = for_each_segment(folder, entries, from, to,
                               [&](const std::vector<float>& mono) { append_pcm16(wav, mono); });
  if (!read) return std::unexpected(unreadable_recording());
  const std::uint64_t samples = (wav.size() - kWavHeaderBytes) / 2;
  const auto header = wav_header_16k(static_cast<std::uint32_t>(samples));
  std::copy(header.begin(), header.end(), wav.begin());
  service::AudioUpload upload;
  upload.data = std::move(wav);
  upload.file_name = "audio.wav";
  upload.content_type = "audio/wav";
  upload.seconds = static_cast<double>(samples) / kSamplesPerSecond;
  std::error_code ignored;
  // A missing "tmp" is no error, and a failed removal does not spoil the upload.
  std::filesystem::remove(folder / "tmp", ignored);
  return upload;
}

service::ApiResult<service::AudioUpload> upload_whole_recording(
    const std::filesystem::path& folder) {
  if (!list_unlisted_segments(folder)) return std::unexpected(unreadable_recording());
  // Read after the listing above, so that the lines it added count.
  const auto entries = read_segments(folder);
  if (entries.empty() && holds_segment_files(folder))
    return std::unexpected(unreadable_recording());
  // The entries are ordered by index, so the last one is the highest; `to` is exclusive, hence +
  // 1. With no entries the range [0, 0) gives a WAV file without samples.
  return upload_wav(folder, 0, entries.empty() ? 0 : entries.back().index + 1);
}

}  // namespace palvorin::audio
