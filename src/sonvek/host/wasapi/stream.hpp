// Capture, loopback and render streams, each owned by one time-critical
// thread that sleeps until a command or a buffer is ready.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/audio_session.hpp"
#include "sonvek/host/wasapi/device.hpp"
#include "sonvek/traits.hpp"

namespace palvorin::sonvek::wasapi {

enum class StreamCommand : std::uint8_t { Play = 0, Pause = 1, Terminate = 2 };

// Everything the stream thread owns.
struct StreamRun {
  std::variant<std::shared_ptr<as::CaptureClient>, std::shared_ptr<as::RenderClient>> service;
  StreamParams params;
  std::shared_ptr<as::AudioClient> client;
  std::shared_ptr<as::AudioClock> clock;
  std::shared_ptr<as::Event> stream_event;
  std::uint32_t max_frames_in_buffer = 0;
  std::uint16_t bytes_per_frame = 0;
  bool playing = false;
  SampleFormat sample_format = SampleFormat::F32;
};

// On a render endpoint: a loopback capture of what it plays.
std::expected<StreamRun, AudioError> build_capture_stream(const AudioDevice& device,
                                                          const StreamParams& params,
                                                          SampleFormat format);
std::expected<StreamRun, AudioError> build_render_stream(const AudioDevice& device,
                                                         const StreamParams& params,
                                                         SampleFormat format);

using InputCallback = std::function<void(const SampleBuffer&, const CaptureTimes&)>;
using OutputCallback = std::function<void(SampleBufferMut&, const PlaybackTimes&)>;
// Called at most once, with DeviceNotAvailable or Backend; the stream ends.
using ErrorCallback = std::function<void(const AudioError&)>;

// A first-in, first-out queue of commands whose closing the sender sees.
struct CommandQueue {
  std::mutex mu;
  std::deque<StreamCommand> commands;
  bool closed = false;
};

// The opener's handle. Dropping it closes the stream.
class AudioStream {
 public:
  AudioStream(std::shared_ptr<CommandQueue> queue, std::thread thread,
              std::shared_ptr<as::Event> command_event)
      : queue_(std::move(queue)),
        thread_(std::move(thread)),
        command_event_(std::move(command_event)) {}
  AudioStream(AudioStream&& other) noexcept = default;
  AudioStream& operator=(AudioStream&& other) noexcept;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;
  ~AudioStream();

 private:
  friend bool play_stream(AudioStream& stream);
  friend void close_stream(AudioStream& stream);
  // False when the thread no longer takes commands.
  bool send(StreamCommand command);

  std::shared_ptr<CommandQueue> queue_;
  std::thread thread_;
  std::shared_ptr<as::Event> command_event_;
};

// Start the stream thread; the stream stays paused until play_stream.
AudioStream open_input_stream(StreamRun run, InputCallback data, ErrorCallback error);
AudioStream open_output_stream(StreamRun run, OutputCallback data, ErrorCallback error);

// False when the stream thread has ended after an error.
[[nodiscard]] bool play_stream(AudioStream& stream);
// Ends the stream and waits for its thread; returns at once when the thread
// has already ended.
void close_stream(AudioStream& stream);

// ---- Inside the stream thread ----

// A performance-counter position in 100-ns units as an instant.
StreamInstant instant_from_100ns(std::int64_t position);
// Now on the stream's clock.
std::expected<StreamInstant, AudioError> stream_clock_instant(as::AudioClock& clock);
// When `frames` frames at `sample_rate` after `callback` will be heard.
StreamInstant playback_instant(StreamInstant callback, std::uint32_t frames,
                               std::uint32_t sample_rate);

void boost_thread_priority();

}  // namespace palvorin::sonvek::wasapi
