#include "audio/cue_player.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fatal.hpp"
#include "sonvek/host/wasapi/stream.hpp"

namespace palvorin::audio {

namespace {

namespace wasapi = sonvek::wasapi;

// Copies samples into the buffer frame by frame; the buffer's last frame may
// be cut short.
template <class Sample, class Convert>
void fill_cue(CuePlayback& cue, sonvek::SampleBufferMut& buffer, sonvek::SampleFormat own,
              Convert convert) {
  if (buffer.format != own) platform::fatal("host supplied incorrect sample type");
  std::lock_guard lock(cue.position_lock);
  const std::size_t frame = std::max<std::size_t>(cue.channels, 1);
  const auto& samples = *cue.samples;
  for (std::size_t i = 0; i < buffer.samples; i += frame) {
    const float value = cue.position < samples.size() ? samples[cue.position] : 0.0f;
    ++cue.position;
    const Sample out = convert(value);
    for (std::size_t c = i; c < std::min(i + frame, buffer.samples); ++c)
      std::memcpy(buffer.data + c * sizeof(Sample), &out, sizeof(Sample));
  }
}

// An output may start late (one that was idle can take a second or two to
// sound what it is given): the stream stays open until the output's clock
// has passed the cue's last frame, at least for the cue's own time and at
// most kCueDrainLimit beyond it.
constexpr auto kCueDrainLimit = std::chrono::seconds(3);
constexpr auto kCueDrainPoll = std::chrono::milliseconds(10);

void wait_until_heard(CuePlayback& cue, platform::audio_session::AudioClock& clock,
                      std::chrono::milliseconds at_least) {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(at_least);
  const auto end = start + at_least + kCueDrainLimit;
  const std::uint64_t frames = cue.samples->size();
  while (std::chrono::steady_clock::now() < end) {
    const auto heard = clock.get_position();
    if (!heard) return;  // a stream that failed plays nothing more
    if (heard->device_position >= frames) return;
    std::this_thread::sleep_for(kCueDrainPoll);
  }
}

}  // namespace

void fill_cue_f32(CuePlayback& cue, sonvek::SampleBufferMut& buffer) {
  fill_cue<float>(cue, buffer, sonvek::SampleFormat::F32, [](float v) { return v; });
}

void fill_cue_i16(CuePlayback& cue, sonvek::SampleBufferMut& buffer) {
  fill_cue<std::int16_t>(cue, buffer, sonvek::SampleFormat::I16, cue_sample_i16);
}

void play_cue_thread(wasapi::Host& host, std::span<const CueNote> notes, float volume) {
  auto device = wasapi::default_device(host, wasapi::DataFlow::Render);
  if (!device) return;
  const auto config = wasapi::default_output_config(*device);
  if (!config) return;
  void (*fill)(CuePlayback&, sonvek::SampleBufferMut&) = nullptr;
  if (config->sample_format == sonvek::SampleFormat::F32)
    fill = fill_cue_f32;
  else if (config->sample_format == sonvek::SampleFormat::I16)
    fill = fill_cue_i16;
  else
    return;

  auto cue = std::make_shared<CuePlayback>();
  cue->samples = std::make_shared<const std::vector<float>>(
      synthesize_cue(notes, config->sample_rate, volume));
  cue->channels = config->channels;
  const auto wait = cue_play_time(notes);

  auto run = wasapi::build_render_stream(
      *device, sonvek::StreamParams{config->channels, config->sample_rate, std::nullopt},
      config->sample_format);
  if (!run) return;
  const std::shared_ptr<platform::audio_session::AudioClock> clock = run->clock;
  wasapi::AudioStream stream = wasapi::open_output_stream(
      std::move(*run),
      [cue, fill](sonvek::SampleBufferMut& buffer, const sonvek::PlaybackTimes&) {
        fill(*cue, buffer);
      },
      [](const sonvek::AudioError&) {});
  if (wasapi::play_stream(stream)) wait_until_heard(*cue, *clock, wait);
  wasapi::close_stream(stream);
}

}  // namespace palvorin::audio
