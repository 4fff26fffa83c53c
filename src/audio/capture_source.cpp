/*
 * Runs each audio input on a detached stream thread and hands its sound to the owner as 16 kHz
 * mono samples. An opener ends in spawn_stream_thread, which blocks until the new thread has run
 * open_stream and sent its one report. From then on the stream's callback appends through
 * downmix_into to the shared list, and drain_source empties that list and resamples it. The thread
 * itself sleeps on the stop channel; dropping the source's StopSender wakes it and closes the
 * stream. Buffer, device rate and dead flag are held jointly, so neither side can outlive what it
 * uses.
 */
#include "audio/capture_source.hpp"

#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "platform/fatal.hpp"
#include "sonvek/host/wasapi/stream.hpp"

namespace palvorin::audio {

namespace w = sonvek::wasapi;
using sonvek::SampleFormat;

std::string mic_open_failed_text() {
  return base::swiss_spelling("Mikrofon ließ sich nicht öffnen.");
}

std::string mic_start_failed_text() {
  return base::swiss_spelling("Mikrofon ließ sich nicht starten.");
}

void StopChannel::wait() {
  std::unique_lock lock(mu);
  // The predicate covers spurious wakeups and a sender that was dropped before this wait began, in
  // which case it returns at once.
  cv.wait(lock, [&] { return disconnected; });
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // The channel held so far is disconnected first, so the stream behind it ends instead of
    // waiting on a sender nobody holds any more.
    disconnect();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void StopSender::disconnect() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mu);
    // Set under the lock, otherwise the change could fall between the waiter's check of the flag
    // and its sleep, and the wakeup would be lost.
    channel_->disconnected = true;
  }
  channel_->cv.notify_all();
  // An empty pointer marks the sender as done, so a second call, such as the destructor's, does
  // nothing.
  channel_.reset();
}

namespace {

// The one report of a stream thread: Started (a device name or none), Failed
// (a text), or nothing when the thread ended without reporting.
struct StartReport {
  bool started = false;
  std::optional<std::string> device_name;
  std::string failure;
};

struct StartChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StartReport> report;
  // Lets the waiting opener give up when the thread ends without a report.
  bool sender_gone = false;
};

// Closes the start channel when the stream thread ends, however it ends.
class StartSender {
 public:
  explicit StartSender(std::shared_ptr<StartChannel> ch) : ch_(std::move(ch)) {}
  StartSender(StartSender&&) noexcept = default;
  StartSender& operator=(StartSender&&) = delete;
  ~StartSender() {
    if (!ch_) return;
    {
      std::lock_guard lock(ch_->mu);
      ch_->sender_gone = true;
    }
    ch_->cv.notify_all();
  }
  void send(StartReport r) {
    {
      std::lock_guard lock(ch_->mu);
      // The first report wins; a later one is dropped.
      if (!ch_->report) ch_->report = std::move(r);
    }
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<StartChannel> ch_;
};

template <class T>
float to_f32(T v);
template <>
float to_f32(float v) {
  return v;
}
template <>
float to_f32(std::int32_t v) {
  // The factor is about 1/2^31, so the most negative value becomes about -1.0.
  return static_cast<float>(v) * 4.656613e-10f;
}
template <>
float to_f32(std::int16_t v) {
  return static_cast<float>(v) * (1.0f / 32768.0f);
}
template <>
float to_f32(std::uint16_t v) {
  // Unsigned samples are centred on 32768: 32768 gives 0.0, 0 gives -1.0 and 65535 gives about
  // 0.99997.
  return static_cast<float>(static_cast<std::int32_t>(v) - 32768) * (1.0f / 32768.0f);
}

template <class T>
void downmix_typed(std::vector<float>& out, std::size_t frame, const sonvek::SampleBuffer& b) {
  for (std::size_t at = 0; at < b.samples; at += frame) {
    // The last frame may be short: with 5 samples and a frame of 2, it holds one sample and is
    // divided by 1, not 2.
    const std::size_t n = std::min(frame, b.samples - at);
    // Negative zero is the neutral start of a float sum: a frame of only -0.0 keeps its sign,
    // which a start of +0.0 would lose.
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      // Copied bytewise because the data need not be aligned for T.
      std::memcpy(&v, b.data + (at + i) * sizeof(T), sizeof(T));
      sum += to_f32<T>(v);
    }
    out.push_back(sum / static_cast<float>(n));
  }
}

// Keep this list in step with the switch in downmix_into: a format let through here without a case
// there ends in platform::fatal on its first buffer.
bool accepted(SampleFormat f) {
  return f == SampleFormat::F32 || f == SampleFormat::I32 || f == SampleFormat::I16 ||
         f == SampleFormat::U16;
}

// Everything a stream thread owns; the thread is detached, so it holds its
// share of every part itself.
struct StreamThreadState {
  StartSender start;
  std::shared_ptr<StopChannel> stop;
  DevicePicker picker;
  SourceShared shared;
  bool loopback;
};

// Opens and starts the stream; a failure's text.
std::expected<w::AudioStream, std::string> open_stream(StreamThreadState& st,
                                                       std::optional<std::string>& name) {
  auto device = st.picker();
  if (!device) return std::unexpected(std::string(kNoMicrophone));
  auto format = st.loopback ? w::default_output_config(*device) : w::default_input_config(*device);
  if (!format) return std::unexpected(mic_open_failed_text());
  // Stored before the start report goes out, so that open_capture_source reads the device's real
  // rate, not the initial kTargetRate, when it builds the resampler.
  st.shared.device_rate->store(format->sample_rate);
  sonvek::StreamParams params{format->channels, format->sample_rate, std::nullopt};
  const SampleFormat sf = format->sample_format;
  if (!accepted(sf)) return std::unexpected(std::string(kUnknownFormat));
  auto run = w::build_capture_stream(*device, params, sf);
  if (!run) return std::unexpected(mic_open_failed_text());
  auto buffer = st.shared.buffer;
  const std::uint16_t channels = format->channels;
  w::AudioStream stream = w::open_input_stream(
      std::move(*run),
      [buffer, channels, sf](const sonvek::SampleBuffer& b, const sonvek::CaptureTimes&) {
        downmix_into(*buffer, channels, sf, b);
      },
      [dead = st.shared.dead](const sonvek::AudioError&) { dead->store(true); });
  if (!w::play_stream(stream)) {
    w::close_stream(stream);
    return std::unexpected(mic_start_failed_text());
  }
  auto friendly = w::device_friendly_name(*device);
  // An unreadable name is no failure; the stream runs on and the name stays none.
  if (friendly) name = std::move(*friendly);
  return stream;
}

void stream_thread(StreamThreadState st) {
  try {
    std::optional<std::string> name;
    auto stream = open_stream(st, name);
    if (!stream) {
      st.start.send({false, std::nullopt, std::move(stream.error())});
      return;
    }
    st.start.send({true, std::move(name), {}});
    // Blocks for the whole life of the source; the sound arrives through the callback meanwhile.
    st.stop->wait();
    w::close_stream(*stream);
  } catch (...) {
    // Whatever went wrong, the owner hears of it through the closed start
    // channel; the stream (if any) is closed by its destructor.
  }
}

}  // namespace

void downmix_into(SampleList& list, std::uint16_t channels, SampleFormat format,
                  const sonvek::SampleBuffer& buffer) {
  if (buffer.format != format) platform::fatal("host supplied incorrect sample type");
  // A frame of 0 would keep the loop in downmix_typed from ever advancing.
  const std::size_t frame = channels == 0 ? 1 : channels;
  std::lock_guard lock(list.mu);
  switch (format) {
    case SampleFormat::F32:
      return downmix_typed<float>(list.samples, frame, buffer);
    case SampleFormat::I32:
      return downmix_typed<std::int32_t>(list.samples, frame, buffer);
    case SampleFormat::I16:
      return downmix_typed<std::int16_t>(list.samples, frame, buffer);
    case SampleFormat::U16:
      return downmix_typed<std::uint16_t>(list.samples, frame, buffer);
    default:
      platform::fatal("host supplied incorrect sample type");
  }
}

std::expected<OpenedStream, std::string> spawn_stream_thread(const SourceShared& shared,
                                                             DevicePicker picker, bool loopback) {
  auto stop = std::make_shared<StopChannel>();
  auto start = std::make_shared<StartChannel>();
  // Owns the stop side from the start, so each early return below also disconnects the channel.
  StopSender sender(stop);
  try {
    std::thread(stream_thread,
                StreamThreadState{StartSender(start), stop, std::move(picker), shared, loopback})
        .detach();
  } catch (const std::system_error& e) {
    platform::fatal(std::string("could not start a stream thread: ") + e.what());
  }
  std::unique_lock lock(start->mu);
  start->cv.wait(lock, [&] { return start->report.has_value() || start->sender_gone; });
  // Reached when the thread ended by an exception, for which only the general start failure can be
  // given.
  if (!start->report) return std::unexpected(mic_start_failed_text());
  StartReport report = std::move(*start->report);
  if (!report.started) return std::unexpected(std::move(report.failure));
  return OpenedStream{std::move(sender), std::move(report.device_name)};
}

std::expected<CaptureSource, std::string> open_capture_source(const SourceOpener& opener) {
  SourceShared shared;
  auto opened = opener(shared);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Must follow the opener, since the stream thread sets the rate while opening.
  Resampler resampler = new_resampler(shared.device_rate->load());
  return CaptureSource{std::move(opened->stop), std::move(resampler),
                       std::move(opened->device_name), std::move(shared)};
}

std::expected<OpenedStream, std::string> open_mic_stream(const MicDevices& devices,
                                                         const SourceShared& shared) {
  return spawn_stream_thread(
      shared, [devices] { return find_input_device(devices); }, false);
}

std::expected<OpenedStream, std::string> open_loopback_stream(const std::shared_ptr<w::Host>& host,
                                                              const SourceShared& shared) {
  return spawn_stream_thread(
      shared, [host] { return w::default_device(*host, w::DataFlow::Render); }, true);
}

SourceOpener mic_opener(MicDevices devices) {
  return [devices](const SourceShared& shared) { return open_mic_stream(devices, shared); };
}

SourceOpener loopback_opener(std::shared_ptr<w::Host> host) {
  return [host](const SourceShared& shared) { return open_loopback_stream(host, shared); };
}

std::optional<std::string> default_output_name(w::Host& host) {
  auto device = w::default_device(host, w::DataFlow::Render);
  if (!device) return std::nullopt;
  auto name = w::device_friendly_name(*device);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<std::vector<float>> drain_source(CaptureSource& source) {
  std::vector<float> taken;
  {
    std::lock_guard lock(source.shared.buffer->mu);
    // Swapping keeps the lock short: the capture callback waits only for this exchange, not for
    // the resampling below.
    taken.swap(source.shared.buffer->samples);
  }
  if (taken.empty()) return std::nullopt;
  return resample_to_16k(source.resampler, taken);
}

}  // namespace palvorin::audio
