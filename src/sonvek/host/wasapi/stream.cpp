/*
 * Opens shared-mode streams and runs each on a thread of its own. A build function takes the
 * client from the device's slot, initialises it and gathers what the thread needs in a StreamRun;
 * an open function then starts the thread, which from there on owns the run. The AudioStream left
 * to the caller shares a command queue and an event with it. The thread sleeps until a command or
 * a buffer is due, calls the data callback, and ends on Terminate or on the first error, which
 * goes to the error callback.
 */
#include "sonvek/host/wasapi/stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/fatal.hpp"

namespace palvorin::sonvek::wasapi {

namespace {

using Error = std::optional<AudioError>;

constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100-ns units
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

AudioError backend(std::string text) {
  return {AudioErrorKind::Backend, std::move(text)};
}

// The stream's half of the command queue. Dropping it closes the queue, which
// tells play_stream and close_stream that the thread has ended.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  // Commands still waiting are thrown away, and since `closed` is set under the same lock that
  // send takes, no command can slip in afterwards.
  ~CommandReceiver() {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    queue_->commands.clear();
  }
  std::optional<StreamCommand> try_receive() {
    std::lock_guard lock(queue_->mu);
    if (queue_->commands.empty()) return std::nullopt;
    StreamCommand c = queue_->commands.front();
    queue_->commands.pop_front();
    return c;
  }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// Runs the queued commands, then sleeps until a command or a buffer. True
// when a buffer woke the thread; false when the thread ends (Terminate, or an
// error already reported).
bool drain_commands_and_wait(StreamRun& run, CommandReceiver& commands,
                             std::span<as::Event* const> handles, const ErrorCallback& error) {
  for (;;) {
    // Empties the whole queue, since several sends can end in one wake-up. Doing so before the
    // wait also catches commands pushed while the audio work ran.
    while (auto command = commands.try_receive()) {
      as::HResult hr = as::kOk;
      switch (*command) {
        case StreamCommand::Play:
          // A repeated Play is skipped, and the flag follows only a successful start, so a refused
          // start never counts as playing.
          if (!run.playing) {
            hr = run.client->start();
            if (!as::failed(hr)) run.playing = true;
          }
          break;
        case StreamCommand::Pause:
          if (run.playing) {
            hr = run.client->stop();
            if (!as::failed(hr)) run.playing = false;
          }
          break;
        case StreamCommand::Terminate:
          return false;
      }
      if (as::failed(hr)) {
        error(stream_error_from_hresult("", hr));
        return false;
      }
    }
    auto woke = as::wait_for_any(handles);
    if (!woke) {
      error(backend("`WaitForMultipleObjectsEx failed: WIN32_ERROR(" +
                    std::to_string(woke.error()) + ")"));
      return false;
    }
    // Index 1 is the stream's event, in the order run_stream_thread builds the handles; index 0 is
    // a command and goes round again.
    if (*woke == 1) return true;
  }
}

Error capture_work(StreamRun& run, as::CaptureClient& capture, const InputCallback& data) {
  // One wake-up may stand for several packets, so they are read until the size is 0.
  for (;;) {
    auto frames = capture.get_next_packet_size();
    if (!frames) return stream_error_from_hresult("", frames.error());
    if (*frames == 0) return std::nullopt;
    // Packets flagged silent or discontinuous are delivered as they are.
    auto packet = capture.get_buffer();
    if (!packet) return stream_error_from_hresult("", packet.error());
    // The length counts samples, not frames or bytes: 480 stereo F32 frames are 480 × 8 / 4 = 960.
    SampleBuffer buffer{
        packet->data,
        std::size_t{packet->frames} * run.bytes_per_frame / sample_size(run.sample_format),
        run.sample_format};
    CaptureTimes times;
    times.capture = instant_from_100ns(static_cast<std::int64_t>(packet->performance_counter));
    auto now = stream_clock_instant(*run.clock);
    if (!now) return now.error();
    times.callback = *now;
    // The buffer points at the packet's own memory, which is given back on the next line; a
    // callback that needs the samples later has to copy them.
    data(buffer, times);
    if (as::HResult hr = capture.release_buffer(packet->frames); as::failed(hr)) {
      return stream_error_from_hresult("", hr);
    }
  }
}

Error render_work(StreamRun& run, as::RenderClient& render, const OutputCallback& data) {
  auto padding = run.client->get_current_padding();
  if (!padding) return stream_error_from_hresult("", padding.error());
  // What is still unplayed is taken off the full size, capped so the unsigned subtraction cannot
  // wrap: 1,056 frames with 576 pending leave 480.
  std::uint32_t free_frames =
      run.max_frames_in_buffer - std::min(*padding, run.max_frames_in_buffer);
  if (free_frames == 0) return std::nullopt;
  auto room = render.get_buffer(free_frames);
  if (!room) return stream_error_from_hresult("", room.error());
  SampleBufferMut buffer{
      *room, std::size_t{free_frames} * run.bytes_per_frame / sample_size(run.sample_format),
      run.sample_format};
  auto now = stream_clock_instant(*run.clock);
  if (!now) return now.error();
  PlaybackTimes times{*now, playback_instant(*now, free_frames, run.params.sample_rate)};
  // The callback has to fill the whole room, since all free_frames are released as audio with no
  // flag set.
  data(buffer, times);
  if (as::HResult hr = render.release_buffer(free_frames, 0); as::failed(hr)) {
    return stream_error_from_hresult("", hr);
  }
  return std::nullopt;
}

// The body both stream threads share: priority, the command loop with the
// audio work of the kind, and the release of everything on every path.
template <class Service, class Callback, class Work>
void run_stream_thread(StreamRun run, std::shared_ptr<CommandQueue> queue,
                       std::shared_ptr<as::Event> command_event, Callback data, ErrorCallback error,
                       Work work, const char* wrong_kind) {
  CommandReceiver commands(std::move(queue));  // dropped last
  boost_thread_priority();
  // The variant holds the capture or the render client; the wrong one means the run was given to
  // the wrong open function, and ends the program.
  auto* service = std::get_if<std::shared_ptr<Service>>(&run.service);
  if (service == nullptr) platform::fatal(wrong_kind);
  {
    std::array<as::Event*, 2> handles{command_event.get(), run.stream_event.get()};
    while (drain_commands_and_wait(run, commands, handles, error)) {
      if (Error failure = work(run, **service, data)) {
        error(*failure);
        break;
      }
    }
  }
  // Lets go of the client, its service and the events while the queue is still open, so once the
  // queue reads as closed this thread no longer holds them.
  run = StreamRun{};
  command_event.reset();
}

template <class Callback, class Body>
AudioStream open_stream(StreamRun run, Callback data, ErrorCallback error,
                        const char* event_failure, const char* thread_name, Body body) {
  // Made before the thread so that both sides hold the same event from the start; the thread gets
  // a copy, the returned AudioStream the original.
  auto command_event = as::create_event();
  if (!command_event) platform::fatal(event_failure);
  auto queue = std::make_shared<CommandQueue>();
  std::thread thread;
  try {
    // The run and the callbacks are moved in, as the thread outlives this call; `thread_name` is
    // only a pointer and so has to be a string that lasts, as the two literals are.
    thread = std::thread([run = std::move(run), queue, event = *command_event,
                          data = std::move(data), error = std::move(error), thread_name,
                          body]() mutable {
      as::set_current_thread_name(thread_name);
      body(std::move(run), std::move(queue), std::move(event), std::move(data), std::move(error));
    });
  } catch (const std::system_error&) {
    platform::fatal("sonvek: could not start the stream thread");
  }
  return AudioStream(std::move(queue), std::move(thread), std::move(*command_event));
}

// frames × 10,000,000 ÷ rate for a fixed buffer; 0 lets the platform choose.
std::int64_t buffer_duration(const StreamParams& params) {
  if (!params.fixed_buffer_frames || params.sample_rate == 0) return 0;
  // Multiplied before dividing, so that only the final result is rounded down: 1,024 frames at
  // 44,100 give 10,240,000,000 / 44,100 = 232,199 units, about 23.2 ms.
  return static_cast<std::int64_t>(*params.fixed_buffer_frames) * kUnitsPerSecond /
         params.sample_rate;
}

// Steps every stream shares: the thread's runtime, the client taken out of the
// device's slot, the wave format, its support test and the initialisation.
struct Prepared {
  std::shared_ptr<as::AudioClient> client;
  as::WaveFormat format;
};

std::expected<Prepared, AudioError> prepare(const AudioDevice& device, const StreamParams& params,
                                            SampleFormat sample_format, bool capture) {
  com_initialize_thread(device.system);
  std::shared_ptr<as::AudioClient> client;
  {
    // The client is moved out under the lock and the slot left empty, because a client can be
    // initialised only once; the next ensure_audio_client then activates a new one. The block ends
    // the lock before the calls below.
    auto slot = ensure_audio_client(device);
    if (!slot) return std::unexpected(stream_error_from_hresult("", slot.error()));
    client = std::move(*slot->client);
    slot->client->reset();
  }
  std::int64_t duration = buffer_duration(params);
  std::uint32_t flags = as::kStreamFlagsEventCallback;
  // Capturing from a render endpoint records what it plays, which shared mode offers only as
  // loopback.
  if (capture && endpoint_data_flow(device) == DataFlow::Render) flags |= as::kStreamFlagsLoopback;
  auto format = config_to_wave_format(params.sample_rate, params.channels, sample_format);
  if (!format) return std::unexpected(AudioError{AudioErrorKind::NotSupported, {}});
  auto supported = is_format_supported(*client, *format);
  if (!supported) return std::unexpected(supported.error());
  if (!*supported) return std::unexpected(AudioError{AudioErrorKind::NotSupported, {}});
  // The buffer size, the services and the event handle depend on an initialised client, which is
  // why both build functions run prepare first.
  if (as::HResult hr = client->initialize(as::ShareMode::Shared, flags, duration, 0, *format);
      as::failed(hr)) {
    return std::unexpected(stream_error_from_hresult("", hr));
  }
  return Prepared{std::move(client), *format};
}

Error attach_event(StreamRun& run) {
  auto event = as::create_event();
  if (!event) return backend("failed to create event: " + system_error_text(event.error()));
  if (as::HResult hr = run.client->set_event_handle(*event); as::failed(hr)) {
    return backend("failed to call SetEventHandle: " + system_error_text(hr));
  }
  // Kept in the run because the client signals it for as long as it plays; the handle has to be
  // set before the first start.
  run.stream_event = std::move(*event);
  return std::nullopt;
}

template <class T>
T saturating(double v) {
  // Sorts out what a cast could not represent: NaN and negatives give 0, and the top test uses
  // `>=` because the 64-bit maximum rounds up to 2^64 as a double.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The last steps both directions share: the stream's clock and what the
// stream thread needs to know of the stream.
template <class Service>
std::expected<StreamRun, AudioError> with_clock(StreamRun run, Service service,
                                                const Prepared& prepared,
                                                const StreamParams& params, SampleFormat format) {
  auto clock = run.client->audio_clock();
  if (!clock)
    return std::unexpected(
        stream_error_from_hresult("failed to build audio clock: ", clock.error()));
  run.service = std::move(service);
  run.clock = std::move(*clock);
  run.params = params;
  run.bytes_per_frame = prepared.format.block_align;
  // A new stream stands still until play_stream queues the first Play.
  run.playing = false;
  run.sample_format = format;
  return run;
}

}  // namespace

std::expected<StreamRun, AudioError> build_capture_stream(const AudioDevice& device,
                                                          const StreamParams& params,
                                                          SampleFormat format) {
  auto prepared = prepare(device, params, format, true);
  if (!prepared) return std::unexpected(prepared.error());
  StreamRun run;
  run.client = std::move(prepared->client);
  auto size = run.client->get_buffer_size();
  if (!size) return std::unexpected(stream_error_from_hresult("", size.error()));
  run.max_frames_in_buffer = *size;
  if (Error e = attach_event(run)) return std::unexpected(*e);
  auto capture = run.client->capture_client();
  if (!capture)
    return std::unexpected(
        stream_error_from_hresult("failed to build capture client: ", capture.error()));
  return with_clock(std::move(run), std::move(*capture), *prepared, params, format);
}

std::expected<StreamRun, AudioError> build_render_stream(const AudioDevice& device,
                                                         const StreamParams& params,
                                                         SampleFormat format) {
  auto prepared = prepare(device, params, format, false);
  if (!prepared) return std::unexpected(prepared.error());
  StreamRun run;
  run.client = std::move(prepared->client);
  if (Error e = attach_event(run)) return std::unexpected(*e);
  auto size = run.client->get_buffer_size();
  if (!size)
    return std::unexpected(
        stream_error_from_hresult("failed to obtain buffer size: ", size.error()));
  run.max_frames_in_buffer = *size;
  auto render = run.client->render_client();
  if (!render)
    return std::unexpected(
        stream_error_from_hresult("failed to build render client: ", render.error()));
  return with_clock(std::move(run), std::move(*render), *prepared, params, format);
}

AudioStream open_input_stream(StreamRun run, InputCallback data, ErrorCallback error) {
  return open_stream(std::move(run), std::move(data), std::move(error),
                     "sonvek: could not create input stream event", "sonvek_wasapi_in",
                     [](StreamRun r, std::shared_ptr<CommandQueue> q, std::shared_ptr<as::Event> e,
                        InputCallback d, ErrorCallback err) {
                       run_stream_thread<as::CaptureClient>(
                           std::move(r), std::move(q), std::move(e), std::move(d), std::move(err),
                           capture_work, "sonvek: a render stream given to the capture thread");
                     });
}

AudioStream open_output_stream(StreamRun run, OutputCallback data, ErrorCallback error) {
  return open_stream(std::move(run), std::move(data), std::move(error),
                     "sonvek: could not create output stream event", "sonvek_wasapi_out",
                     [](StreamRun r, std::shared_ptr<CommandQueue> q, std::shared_ptr<as::Event> e,
                        OutputCallback d, ErrorCallback err) {
                       run_stream_thread<as::RenderClient>(
                           std::move(r), std::move(q), std::move(e), std::move(d), std::move(err),
                           render_work, "sonvek: a capture stream given to the render thread");
                     });
}

bool AudioStream::send(StreamCommand command) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return false;
    queue_->commands.push_back(command);
  }
  // Signalled after the push, so the woken thread finds the command, and outside the lock, so it
  // need not wait for this one to let go.
  if (!command_event_->set())
    platform::fatal("sonvek: could not signal the stream's command event");
  return true;
}

// False when the stream has no queue or its thread has closed it; true says only that Play is
// queued, as a failing start goes to the error callback.
bool play_stream(AudioStream& stream) {
  return stream.send(StreamCommand::Play);
}

void close_stream(AudioStream& stream) {
  // Makes a second close, or closing a moved-from stream, do nothing.
  if (!stream.thread_.joinable()) return;
  // A callback that drops its own stream cannot wait for its own thread.
  if (stream.send(StreamCommand::Terminate) &&
      stream.thread_.get_id() != std::this_thread::get_id()) {
    // After the join no callback of this stream runs any more, so what the callbacks use may be
    // freed.
    stream.thread_.join();
  } else {
    // Reached when the thread has already closed its queue or is the caller itself; in the second
    // case the queued Terminate ends it once the callback returns.
    stream.thread_.detach();
  }
  stream.command_event_.reset();
}

AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    // The old thread must be closed first: assigning over a joinable std::thread ends the program.
    close_stream(*this);
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
    command_event_ = std::move(other.command_event_);
  }
  return *this;
}

AudioStream::~AudioStream() {
  close_stream(*this);
}

StreamInstant instant_from_100ns(std::int64_t position) {
  std::int64_t secs = position / kUnitsPerSecond;
  std::int64_t rest = position % kUnitsPerSecond;
  // Division rounds toward zero, so a negative position borrows a second: -1 gives -1 s and
  // 9,999,999 units, or 999,999,900 ns, which keeps nanos non-negative.
  if (rest < 0) {
    --secs;
    rest += kUnitsPerSecond;
  }
  return {secs, static_cast<std::uint32_t>(rest * 100)};
}

std::expected<StreamInstant, AudioError> stream_clock_instant(as::AudioClock& clock) {
  auto position = clock.get_position();
  if (!position) return std::unexpected(stream_error_from_hresult("", position.error()));
  // Uses the counter reading that comes with the position, not the position itself, to match the
  // packet times in capture_work.
  return instant_from_100ns(static_cast<std::int64_t>(position->performance_counter));
}

StreamInstant playback_instant(StreamInstant callback, std::uint32_t frames,
                               std::uint32_t sample_rate) {
  // 480 frames at 48,000 are 0.01 s, so whole is 0 and nanos 10,000,000. A rate of 0 with frames
  // to play gives infinity, which saturates and ends in the fatal call below.
  double seconds = static_cast<double>(frames) / static_cast<double>(sample_rate);
  auto whole = saturating<std::uint64_t>(seconds);
  auto nanos = saturating<std::uint32_t>((seconds - static_cast<double>(whole)) * 1e9);
  std::uint64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  std::uint32_t sum_nanos = callback.nanos + nanos;
  // Both parts are below one second, so the 32-bit sum cannot wrap: 995,000,000 + 10,000,000
  // becomes 5,000,000 with one more second carried.
  if (sum_nanos >= kNanosPerSecond) {
    sum_nanos -= kNanosPerSecond;
    ++carry;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bool fits = whole <= kMax - carry;
  std::uint64_t add = fits ? whole + carry : 0;
  std::int64_t secs = 0;
  if (!fits || add > kMax ||
      __builtin_add_overflow(callback.secs, static_cast<std::int64_t>(add), &secs)) {
    platform::fatal("`playback` occurs beyond representation supported by `StreamInstant`");
  }
  return {secs, sum_nanos};
}

void boost_thread_priority() {
  // Refusal (no privilege for real-time scheduling) leaves the ordinary priority.
  [[maybe_unused]] bool raised = as::raise_current_thread_priority();
}

}  // namespace palvorin::sonvek::wasapi
