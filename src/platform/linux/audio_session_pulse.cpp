// The audio-session services on a PulseAudio server.
//
// One threaded main loop and one connection serve the whole process. Every
// request waits for its answer only until a deadline, so a hung or vanished
// server makes calls fail with kTimeout instead of blocking the caller; the
// connection is made on first use and again after it was lost. A server that
// cannot be reached at all has no devices.
//
// A monitor source is the loopback of its sink, never a microphone: it is
// left out of the capture endpoints and is never the default capture device.
// Streams are tied to their device ("don't move"): when the device goes, the
// stream fails and reports kDeviceInvalidated instead of being moved to
// another one. The mix format is 32-bit float at the device's rate and
// channels; the server converts whatever the hardware uses.
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_session.hpp"

namespace palvorin::platform::audio_session {

namespace {

using Clock = std::chrono::steady_clock;

// The UTF-16 form of the server's UTF-8 text; ill-formed bytes become U+FFFD.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The server's sample spec for a wave format, or nothing.
std::optional<pa_sample_spec> to_sample_spec(const WaveFormat& f) {
  bool extensible = f.format_tag == kWaveFormatExtensible && f.cb_size >= 22;
  bool pcm = f.format_tag == kWaveFormatPcm || (extensible && f.sub_format == kSubtypePcm);
  bool flt =
      f.format_tag == kWaveFormatIeeeFloat || (extensible && f.sub_format == kSubtypeIeeeFloat);
  pa_sample_spec spec{};
  if (pcm && f.bits_per_sample == 8) {
    spec.format = PA_SAMPLE_U8;
  } else if (pcm && f.bits_per_sample == 16) {
    spec.format = PA_SAMPLE_S16LE;
  } else if (pcm && f.bits_per_sample == 32 && extensible) {
    spec.format = PA_SAMPLE_S32LE;
  } else if (flt && f.bits_per_sample == 32) {
    spec.format = PA_SAMPLE_FLOAT32LE;
  } else {
    return std::nullopt;
  }
  spec.rate = f.samples_per_sec;
  spec.channels = static_cast<std::uint8_t>(std::min<unsigned>(f.channels, 255));
  if (f.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) return std::nullopt;
  if (f.block_align != pa_frame_size(&spec)) return std::nullopt;
  return spec;
}

HResult from_pulse_error(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
      return kDeviceInvalidated;
    case PA_ERR_TIMEOUT:
      return kTimeout;
    case PA_ERR_CONNECTIONREFUSED:
      return kServiceNotRunning;
    case PA_ERR_NOTSUPPORTED:
      return kUnsupportedFormat;
    default:
      return kFail;
  }
}

// ---- The connection ----------------------------------------------------------

class Pulse {
 public:
  explicit Pulse(PulseOptions options) : options_(std::move(options)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_set_name(loop_, "pulse_mainloop");
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  ~Pulse() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Holds the main loop's lock; every use of the server's objects needs it.
  class Lock {
   public:
    explicit Lock(Pulse& p) : loop_(p.loop_) {
      if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  Clock::time_point deadline() const { return Clock::now() + options_.round_trip; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // Wakes every thread waiting in wait_until; main-loop thread only.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Lock held: waits until done() or the deadline; true when done.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    struct Alarm {
      Pulse* self;
      bool rang = false;
    } alarm{this};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max<std::int64_t>(left.count(), 1)));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* a = static_cast<Alarm*>(ud);
          a->rang = true;
          a->self->signal();
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    api->time_free(ev);
    return done();
  }

  // Lock held: the connected context, connecting first when there is none or
  // the last one was lost.
  std::expected<pa_context*, HResult> context(Clock::time_point deadline) {
    if (loop_ == nullptr) return std::unexpected(kServiceNotRunning);
    if (ctx_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) drop_context();
    if (ctx_ == nullptr) {
      ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "palvorin");
      if (ctx_ == nullptr) return std::unexpected(kOutOfMemory);
      pa_context_set_state_callback(
          ctx_, [](pa_context*, void* ud) { static_cast<Pulse*>(ud)->signal(); }, this);
      const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
      if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop_context();
        return std::unexpected(kServiceNotRunning);
      }
    }
    bool settled = wait_until(
        [&] {
          auto s = pa_context_get_state(ctx_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    if (!settled) return std::unexpected(kTimeout);
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      drop_context();
      return std::unexpected(kServiceNotRunning);
    }
    return ctx_;
  }

  // Lock held: waits for an operation; cancels it when the deadline passes,
  // so its callback never runs afterwards.
  HResult finish(pa_operation* op, Clock::time_point deadline) {
    if (op == nullptr) return ctx_ != nullptr ? from_pulse_error(pa_context_errno(ctx_)) : kFail;
    bool done =
        wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    HResult hr = kOk;
    if (!done) {
      pa_operation_cancel(op);
      hr = kTimeout;
    } else if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
      hr = kDeviceInvalidated;  // the connection went while waiting
    }
    pa_operation_unref(op);
    return hr;
  }

 private:
  void drop_context() {
    if (ctx_ == nullptr) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  PulseOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// What the server told about one sink or source.
struct DeviceInfo {
  DataFlow flow = DataFlow::Capture;
  std::string name;
  std::string description;
  std::string monitor_source;  // sinks: the source that carries their sound
  bool is_monitor = false;     // sources: the loopback of a sink
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool hands_free = false;  // sources: a Bluetooth headset's microphone
};

// A source on the Bluetooth bus in a headset or hands-free profile: the
// headset's microphone, which turns the headset's music tinny while it
// records. Its description rarely says so.
bool is_hands_free_source(const pa_proplist* props) {
  if (props == nullptr) return false;
  const char* bus = pa_proplist_gets(props, PA_PROP_DEVICE_BUS);
  if (bus == nullptr || std::string_view(bus) != "bluetooth") return false;
  const char* protocol = pa_proplist_gets(props, "bluetooth.protocol");
  if (protocol == nullptr) return false;
  std::string_view p(protocol);
  return p == "headset_head_unit" || p == "handsfree_head_unit" || p == "hsp_hs" || p == "hfp_hf";
}

DeviceInfo from_sink(const pa_sink_info& i) {
  return {DataFlow::Render,
          i.name,
          i.description != nullptr ? i.description : i.name,
          i.monitor_source_name != nullptr ? i.monitor_source_name : "",
          false,
          i.sample_spec.rate,
          i.sample_spec.channels};
}

DeviceInfo from_source(const pa_source_info& i) {
  return {DataFlow::Capture,
          i.name,
          i.description != nullptr ? i.description : i.name,
          "",
          i.monitor_of_sink != PA_INVALID_INDEX,
          i.sample_spec.rate,
          i.sample_spec.channels,
          is_hands_free_source(i.proplist)};
}

struct InfoQuery {
  Pulse* pulse;
  std::vector<DeviceInfo> found;
  bool missing = false;
};

template <class Info>
void collect(const Info* info, int eol, void* ud, DeviceInfo (*convert)(const Info&)) {
  auto* q = static_cast<InfoQuery*>(ud);
  if (eol < 0) q->missing = true;
  if (info != nullptr && eol == 0) q->found.push_back(convert(*info));
}

// Lock held: what the server tells of its sinks (render) or sources
// (capture): of the one named `name`, or of all when no name is given.
std::expected<InfoQuery, HResult> query_infos(Pulse& pulse, DataFlow flow,
                                              const std::string* name,
                                              Clock::time_point deadline) {
  auto ctx = pulse.context(deadline);
  if (!ctx) return std::unexpected(ctx.error());
  InfoQuery q{&pulse, {}, false};
  const auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    collect(i, eol, ud, from_sink);
    if (eol != 0) static_cast<InfoQuery*>(ud)->pulse->signal();
  };
  const auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* ud) {
    collect(i, eol, ud, from_source);
    if (eol != 0) static_cast<InfoQuery*>(ud)->pulse->signal();
  };
  pa_operation* op = nullptr;
  if (flow == DataFlow::Render)
    op = name ? pa_context_get_sink_info_by_name(*ctx, name->c_str(), on_sink, &q)
              : pa_context_get_sink_info_list(*ctx, on_sink, &q);
  else
    op = name ? pa_context_get_source_info_by_name(*ctx, name->c_str(), on_source, &q)
              : pa_context_get_source_info_list(*ctx, on_source, &q);
  if (HResult hr = pulse.finish(op, deadline); failed(hr)) return std::unexpected(hr);
  return q;
}

// Lock held: the sink or source of that name; kDeviceInvalidated when the
// server has none.
std::expected<DeviceInfo, HResult> query_device(Pulse& pulse, DataFlow flow,
                                                const std::string& name,
                                                Clock::time_point deadline) {
  auto q = query_infos(pulse, flow, &name, deadline);
  if (!q) return std::unexpected(q.error());
  if (q->missing || q->found.empty()) return std::unexpected(kDeviceInvalidated);
  return q->found.front();
}

// The names the user sees must tell devices apart, also two identical
// headsets whose descriptions are the same: the second and every later one
// of a description gets " (2)", " (3)", ... in the order the server lists
// them, which follows the order they appeared, so that a chosen name means
// the same device again after a restart. A suffixed name never takes the
// name of another device.
void give_unique_descriptions(std::vector<DeviceInfo>& devices) {
  std::set<std::string> taken;
  for (const auto& d : devices) taken.insert(d.description);
  std::map<std::string, int> seen;
  for (auto& d : devices) {
    if (++seen[d.description] == 1) continue;
    std::string unique;
    for (int n = seen[d.description];; ++n) {
      unique = d.description + " (" + std::to_string(n) + ")";
      if (!taken.contains(unique)) break;
    }
    taken.insert(unique);
    d.description = std::move(unique);
  }
}

// Lock held: every sink (render) or every source that is no monitor
// (capture), with unique descriptions, in the server's order.
std::expected<std::vector<DeviceInfo>, HResult> list_devices(Pulse& pulse, DataFlow flow,
                                                             Clock::time_point deadline) {
  auto q = query_infos(pulse, flow, nullptr, deadline);
  if (!q) return std::unexpected(q.error());
  std::erase_if(q->found, [](const DeviceInfo& d) { return d.is_monitor; });
  give_unique_descriptions(q->found);
  return std::move(q->found);
}

// ---- Streams -------------------------------------------------------------------

// The state a stream shares with the main loop's callbacks. Every member is
// used with the main loop's lock held.
struct StreamCore {
  std::shared_ptr<Pulse> pulse;
  pa_stream* stream = nullptr;
  DataFlow direction = DataFlow::Capture;  // Capture also for loopback
  std::size_t frame_bytes = 0;
  std::uint32_t rate = 0;
  std::uint32_t buffer_frames = 0;
  std::shared_ptr<Event> event;
  bool started = false;
  HResult failure = kOk;
  std::uint64_t frames_done = 0;
  // Capture: the packet handed out and not yet released: everything that
  // waited when it was taken, in one piece. The server's pieces are taken
  // and dropped together, so that the loop thread hears of them once.
  bool taken = false;
  std::vector<std::byte> packet;
  std::int64_t packet_counter = 0;  // when its first frame came in
  // Render: where the caller fills its frames.
  std::vector<std::byte> scratch;
  // Capture: the server hands over whatever its source produced, often in
  // pieces of a few ms, and waking the stream thread for each piece costs
  // more than the piece. The stream thread is woken once `wake_bytes` wait,
  // or once the first bytes below that have waited `wake_after`, so that
  // the end of what a source delivered still arrives in time.
  std::size_t wake_bytes = 0;
  pa_usec_t wake_after = 0;
  pa_time_event* late_wake = nullptr;
  bool late_wake_armed = false;

  ~StreamCore() {
    if (stream == nullptr) return;
    Pulse::Lock lock(*pulse);
    if (late_wake != nullptr) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(pulse->loop());
      api->time_free(late_wake);
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  void wake() {
    if (late_wake_armed) {
      pa_threaded_mainloop_get_api(pulse->loop())->time_restart(late_wake, nullptr);
      late_wake_armed = false;
    }
    if (event) event->set();
  }

  // Wakes the stream thread `wake_after` from now unless something wakes it
  // before.
  void wake_later() {
    if (late_wake_armed) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(pulse->loop());
    timeval at{};
    pa_gettimeofday(&at);
    pa_timeval_add(&at, wake_after);
    if (late_wake == nullptr)
      late_wake = api->time_new(api, &at, on_late_wake, this);
    else
      api->time_restart(late_wake, &at);
    late_wake_armed = late_wake != nullptr;
  }
  static void on_late_wake(pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
    auto* core = static_cast<StreamCore*>(ud);
    core->late_wake_armed = false;  // a time event that fired is off
    core->wake();
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* core = static_cast<StreamCore*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && core->failure == kOk) {
      core->failure = from_pulse_error(pa_context_errno(pa_stream_get_context(s)));
      // A stream that ends without a reason given still lost its device.
      if (core->failure == kFail) core->failure = kDeviceInvalidated;
      core->wake();
    }
    core->pulse->signal();
  }
  // `bytes`: for capture, all that waits to be read.
  static void on_data(pa_stream*, std::size_t bytes, void* ud) {
    auto* core = static_cast<StreamCore*>(ud);
    if (!core->started) return;
    if (core->direction == DataFlow::Capture && bytes < core->wake_bytes)
      core->wake_later();
    else
      core->wake();
  }

  // Lock held: takes everything that waits as the next packet, unless one
  // is out; a hole in the stream becomes silence.
  HResult take() {
    if (taken) return kOk;
    packet.clear();
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0)
        return from_pulse_error(pa_context_errno(pa_stream_get_context(stream)));
      if (bytes == 0) break;
      const std::size_t at = packet.size();
      packet.resize(at + bytes);
      if (data != nullptr)
        std::memcpy(packet.data() + at, data, bytes);
      else
        std::memset(packet.data() + at, 0, bytes);
      if (pa_stream_drop(stream) < 0)
        return from_pulse_error(pa_context_errno(pa_stream_get_context(stream)));
    }
    if (packet.empty()) return kOk;
    taken = true;
    // The packet's first frame came in as long ago as the packet takes to play.
    const auto frames = static_cast<std::int64_t>(packet.size() / frame_bytes);
    packet_counter = performance_counter_now() - frames * 10'000'000 / static_cast<std::int64_t>(rate);
    return kOk;
  }
};

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  std::expected<std::uint32_t, HResult> get_next_packet_size() override {
    Pulse::Lock lock(*core_->pulse);
    if (core_->failure != kOk) return std::unexpected(core_->failure);
    if (HResult hr = core_->take(); failed(hr)) return std::unexpected(hr);
    if (!core_->taken) return 0;
    return static_cast<std::uint32_t>(core_->packet.size() / core_->frame_bytes);
  }

  std::expected<Packet, HResult> get_buffer() override {
    Pulse::Lock lock(*core_->pulse);
    if (core_->failure != kOk) return std::unexpected(core_->failure);
    if (HResult hr = core_->take(); failed(hr)) return std::unexpected(hr);
    Packet p;
    if (!core_->taken) return p;
    p.data = core_->packet.data();
    p.frames = static_cast<std::uint32_t>(core_->packet.size() / core_->frame_bytes);
    p.device_position = core_->frames_done;
    p.performance_counter = static_cast<std::uint64_t>(core_->packet_counter);
    return p;
  }

  HResult release_buffer(std::uint32_t frames) override {
    Pulse::Lock lock(*core_->pulse);
    if (!core_->taken) return frames == 0 ? kOk : kOutOfOrder;
    core_->taken = false;
    core_->frames_done += core_->packet.size() / core_->frame_bytes;
    return core_->failure;
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

class PulseRenderClient final : public RenderClient {
 public:
  explicit PulseRenderClient(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  std::expected<std::byte*, HResult> get_buffer(std::uint32_t frames) override {
    Pulse::Lock lock(*core_->pulse);
    if (core_->failure != kOk) return std::unexpected(core_->failure);
    if (frames > core_->buffer_frames) return std::unexpected(kBufferTooLarge);
    return core_->scratch.data();
  }

  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    Pulse::Lock lock(*core_->pulse);
    if (core_->failure != kOk) return core_->failure;
    if (frames > core_->buffer_frames) return kInvalidSize;
    std::size_t bytes = frames * core_->frame_bytes;
    if ((flags & kBufferFlagsSilent) != 0) std::memset(core_->scratch.data(), 0, bytes);
    if (bytes > 0 && pa_stream_write(core_->stream, core_->scratch.data(), bytes, nullptr, 0,
                                     PA_SEEK_RELATIVE) < 0) {
      return from_pulse_error(pa_context_errno(pa_stream_get_context(core_->stream)));
    }
    core_->frames_done += frames;
    return kOk;
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

class PulseClock final : public AudioClock {
 public:
  explicit PulseClock(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  // A capture stream's position is the frames taken; a render stream's is
  // the frames heard so far (what was written but still waits in the server
  // or in the output's latency does not count), as an output's clock tells.
  std::expected<Position, HResult> get_position() override {
    Pulse::Lock lock(*core_->pulse);
    if (core_->failure != kOk) return std::unexpected(core_->failure);
    std::uint64_t position = core_->frames_done;
    if (core_->direction == DataFlow::Render) {
      pa_usec_t heard = 0;
      position = pa_stream_get_time(core_->stream, &heard) == 0
                     ? std::min<std::uint64_t>(heard * core_->rate / 1'000'000, core_->frames_done)
                     : 0;
    }
    return Position{position, static_cast<std::uint64_t>(performance_counter_now())};
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

// ---- Clients and devices ---------------------------------------------------

// About 50 ms per capture fragment. The server's default would be seconds,
// and a stop that waits briefly (120 ms) for the last words would lose them;
// much less wakes this process, its loop thread and the stream thread for
// every fragment of a long meeting without bringing the words any sooner to
// a recording that takes them four times a second.
constexpr std::uint32_t kCaptureFragmentMs = 50;
// A short playback target, so that a short sound is heard before its stream
// is closed.
constexpr std::uint32_t kRenderTargetMs = 40;

std::uint32_t bytes_for(std::int64_t duration_100ns, std::uint32_t fallback_ms,
                        const pa_sample_spec& spec) {
  pa_usec_t usec = duration_100ns > 0 ? static_cast<pa_usec_t>(duration_100ns / 10)
                                      : static_cast<pa_usec_t>(fallback_ms) * 1000;
  return static_cast<std::uint32_t>(pa_usec_to_bytes(usec, &spec));
}

class PulseClient final : public AudioClient {
 public:
  PulseClient(std::shared_ptr<Pulse> pulse, DeviceInfo device)
      : pulse_(std::move(pulse)), device_(std::move(device)) {}

  std::expected<WaveFormat, HResult> get_mix_format() override {
    Pulse::Lock lock(*pulse_);
    auto info = query_device(*pulse_, device_.flow, device_.name, pulse_->deadline());
    if (!info) return std::unexpected(info.error());
    return float_mix_format(info->rate, info->channels);
  }

  Support is_format_supported(ShareMode mode, const WaveFormat& format) override {
    if (mode != ShareMode::Shared || !to_sample_spec(format))
      return {kUnsupportedFormat, std::nullopt};
    return {kOk, std::nullopt};
  }

  HResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                     std::int64_t, const WaveFormat& format) override {
    if (core_) return kAlreadyInitialized;
    auto spec = mode == ShareMode::Shared ? to_sample_spec(format) : std::nullopt;
    if (!spec) return kUnsupportedFormat;
    bool loopback = (flags & kStreamFlagsLoopback) != 0;
    if (loopback && device_.flow != DataFlow::Render) return kWrongEndpointType;
    bool record = loopback || device_.flow == DataFlow::Capture;
    const std::string& target = loopback ? device_.monitor_source : device_.name;
    if (target.empty()) return kDeviceInvalidated;

    auto core = std::make_shared<StreamCore>();
    core->pulse = pulse_;
    core->direction = record ? DataFlow::Capture : DataFlow::Render;
    core->frame_bytes = pa_frame_size(&*spec);
    core->rate = spec->rate;

    auto deadline = pulse_->deadline();
    Pulse::Lock lock(*pulse_);
    auto ctx = pulse_->context(deadline);
    if (!ctx) return ctx.error();
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_DEFAULT);
    core->stream =
        pa_stream_new(*ctx, record ? "palvorin capture" : "palvorin playback", &*spec, &map);
    if (core->stream == nullptr) return from_pulse_error(pa_context_errno(*ctx));
    pa_stream_set_state_callback(core->stream, StreamCore::on_state, core.get());
    // The timing flags keep the playback position known between the
    // server's reports. A capture stream's position is what it took, so it
    // asks for no reports, which would wake both sides all along.
    auto flags_pa = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
        (record ? 0 : PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int rc = 0;
    if (record) {
      attr.fragsize = bytes_for(buffer_duration, kCaptureFragmentMs, *spec);
      core->wake_bytes = attr.fragsize;
      core->wake_after = pa_bytes_to_usec(attr.fragsize, &*spec);
      pa_stream_set_read_callback(core->stream, StreamCore::on_data, core.get());
      rc = pa_stream_connect_record(core->stream, target.c_str(), &attr, flags_pa);
    } else {
      attr.tlength = bytes_for(buffer_duration, kRenderTargetMs, *spec);
      pa_stream_set_write_callback(core->stream, StreamCore::on_data, core.get());
      rc = pa_stream_connect_playback(core->stream, target.c_str(), &attr, flags_pa, nullptr,
                                      nullptr);
    }
    if (rc < 0) return from_pulse_error(pa_context_errno(*ctx));
    bool settled = pulse_->wait_until(
        [&] {
          auto s = pa_stream_get_state(core->stream);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        deadline);
    if (!settled) return kTimeout;
    if (core->failure != kOk) return core->failure;
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(core->stream);
    std::uint32_t bytes = got == nullptr ? 0 : (record ? got->maxlength : got->tlength);
    core->buffer_frames = static_cast<std::uint32_t>(bytes / core->frame_bytes);
    if (!record) core->scratch.assign(core->buffer_frames * core->frame_bytes, std::byte{0});
    core_ = std::move(core);
    return kOk;
  }

  std::expected<std::uint32_t, HResult> get_buffer_size() override {
    if (!core_) return std::unexpected(kNotInitialized);
    return core_->buffer_frames;
  }

  std::expected<std::uint32_t, HResult> get_current_padding() override {
    if (!core_) return std::unexpected(kNotInitialized);
    Pulse::Lock lock(*pulse_);
    if (core_->failure != kOk) return std::unexpected(core_->failure);
    if (core_->direction == DataFlow::Capture) {
      std::size_t readable = pa_stream_readable_size(core_->stream);
      if (readable == static_cast<std::size_t>(-1)) return 0;
      return static_cast<std::uint32_t>(readable / core_->frame_bytes);
    }
    std::size_t writable = pa_stream_writable_size(core_->stream);
    if (writable == static_cast<std::size_t>(-1)) writable = 0;
    auto free_frames = std::min<std::size_t>(writable / core_->frame_bytes, core_->buffer_frames);
    return core_->buffer_frames - static_cast<std::uint32_t>(free_frames);
  }

  HResult set_event_handle(std::shared_ptr<Event> event) override {
    if (!core_) return kNotInitialized;
    if (!event) return kInvalidArg;
    Pulse::Lock lock(*pulse_);
    core_->event = std::move(event);
    return kOk;
  }

  HResult start() override { return cork(false); }
  HResult stop() override { return cork(true); }

  std::expected<std::shared_ptr<CaptureClient>, HResult> capture_client() override {
    if (!core_) return std::unexpected(kNotInitialized);
    if (core_->direction != DataFlow::Capture) return std::unexpected(kWrongEndpointType);
    return std::make_shared<PulseCaptureClient>(core_);
  }
  std::expected<std::shared_ptr<RenderClient>, HResult> render_client() override {
    if (!core_) return std::unexpected(kNotInitialized);
    if (core_->direction != DataFlow::Render) return std::unexpected(kWrongEndpointType);
    return std::make_shared<PulseRenderClient>(core_);
  }
  std::expected<std::shared_ptr<AudioClock>, HResult> audio_clock() override {
    if (!core_) return std::unexpected(kNotInitialized);
    return std::make_shared<PulseClock>(core_);
  }
  // The server's buffer limits depend on its latency settings: unknown.
  std::shared_ptr<AudioClient2> query_client2() override { return nullptr; }

 private:
  HResult cork(bool pause) {
    if (!core_) return kNotInitialized;
    auto deadline = pulse_->deadline();
    Pulse::Lock lock(*pulse_);
    if (core_->failure != kOk) return core_->failure;
    if (!pause && core_->started) return kNotStopped;
    if (pause && !core_->started) return kFalse;
    if (!pause && !core_->event) return kEventHandleNotSet;
    pa_operation* op = pa_stream_cork(
        core_->stream, pause ? 1 : 0,
        [](pa_stream*, int, void* ud) { static_cast<Pulse*>(ud)->signal(); }, pulse_.get());
    if (HResult hr = pulse_->finish(op, deadline); failed(hr)) return hr;
    core_->started = !pause;
    // A playback buffer is empty at the start and wants filling at once.
    if (!pause) core_->wake();
    return kOk;
  }

  std::shared_ptr<Pulse> pulse_;
  DeviceInfo device_;
  std::shared_ptr<StreamCore> core_;
};

class PulseProperties final : public PropertyStore {
 public:
  PulseProperties(std::string description, bool hands_free)
      : description_(std::move(description)), hands_free_(hands_free) {}
  std::expected<PropVariant, HResult> get_value(const PropertyKey& key) override {
    if (key == kFriendlyNameKey) return PropVariant{kVariantWideString, to_utf16(description_)};
    if (key == kEnumeratorNameKey && hands_free_)
      return PropVariant{kVariantWideString, std::u16string(kHandsFreeEnumerator)};
    return PropVariant{};  // empty variant
  }

 private:
  std::string description_;
  bool hands_free_;
};

class PulseEndpoint final : public MMEndpoint {
 public:
  explicit PulseEndpoint(DataFlow flow) : flow_(flow) {}
  std::expected<DataFlow, HResult> get_data_flow() override { return flow_; }

 private:
  DataFlow flow_;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Pulse> pulse, DeviceInfo info)
      : pulse_(std::move(pulse)), info_(std::move(info)) {}
  std::expected<std::shared_ptr<AudioClient>, HResult> activate_audio_client() override {
    return std::make_shared<PulseClient>(pulse_, info_);
  }
  std::shared_ptr<MMEndpoint> query_endpoint() override {
    return std::make_shared<PulseEndpoint>(info_.flow);
  }
  std::expected<std::shared_ptr<PropertyStore>, HResult> open_property_store() override {
    return std::make_shared<PulseProperties>(info_.description, info_.hands_free);
  }

 private:
  std::shared_ptr<Pulse> pulse_;
  DeviceInfo info_;
};

class PulseCollection final : public DeviceCollection {
 public:
  explicit PulseCollection(std::vector<std::shared_ptr<Device>> devices)
      : devices_(std::move(devices)) {}
  std::expected<std::uint32_t, HResult> get_count() override {
    return static_cast<std::uint32_t>(devices_.size());
  }
  std::expected<std::shared_ptr<Device>, HResult> item(std::uint32_t index) override {
    if (index >= devices_.size()) return std::unexpected(kInvalidArg);
    return devices_[index];
  }

 private:
  std::vector<std::shared_ptr<Device>> devices_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Pulse> pulse) : pulse_(std::move(pulse)) {}

  std::expected<std::shared_ptr<Device>, HResult> get_default_audio_endpoint(DataFlow flow,
                                                                             Role) override {
    if (flow == DataFlow::All) return std::unexpected(kInvalidArg);
    auto deadline = pulse_->deadline();
    Pulse::Lock lock(*pulse_);
    auto ctx = pulse_->context(deadline);
    if (!ctx) return std::unexpected(ctx.error());
    struct Names {
      Pulse* pulse;
      std::string sink, source;
    } names{pulse_.get(), {}, {}};
    pa_operation* op = pa_context_get_server_info(
        *ctx,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* n = static_cast<Names*>(ud);
          if (i != nullptr && i->default_sink_name != nullptr) n->sink = i->default_sink_name;
          if (i != nullptr && i->default_source_name != nullptr) n->source = i->default_source_name;
          n->pulse->signal();
        },
        &names);
    if (HResult hr = pulse_->finish(op, deadline); failed(hr)) return std::unexpected(hr);
    const std::string& name = flow == DataFlow::Render ? names.sink : names.source;
    if (name.empty()) return std::unexpected(kNotFound);
    auto info = query_device(*pulse_, flow, name, deadline);
    if (!info)
      return std::unexpected(info.error() == kDeviceInvalidated ? kNotFound : info.error());
    // Without a microphone the server makes a monitor the default source;
    // that is no microphone.
    if (info->is_monitor) return std::unexpected(kNotFound);
    // The default by the name the device list gives it.
    if (auto listed = list_devices(*pulse_, flow, deadline)) {
      for (auto& d : *listed)
        if (d.name == info->name) info->description = std::move(d.description);
    }
    return std::make_shared<PulseDevice>(pulse_, std::move(*info));
  }

  std::expected<std::shared_ptr<DeviceCollection>, HResult> enum_audio_endpoints(
      DataFlow flow, std::uint32_t state_mask) override {
    std::vector<std::shared_ptr<Device>> devices;
    if ((state_mask & kDeviceStateActive) == 0)
      return std::make_shared<PulseCollection>(std::move(devices));
    auto deadline = pulse_->deadline();
    Pulse::Lock lock(*pulse_);
    auto ctx = pulse_->context(deadline);
    if (!ctx) {
      // No server: no devices.
      if (ctx.error() == kServiceNotRunning)
        return std::make_shared<PulseCollection>(std::move(devices));
      return std::unexpected(ctx.error());
    }
    for (const DataFlow one : {DataFlow::Render, DataFlow::Capture}) {
      if (flow != DataFlow::All && flow != one) continue;
      auto listed = list_devices(*pulse_, one, deadline);
      if (!listed) return std::unexpected(listed.error());
      for (auto& info : *listed)
        devices.push_back(std::make_shared<PulseDevice>(pulse_, std::move(info)));
    }
    return std::make_shared<PulseCollection>(std::move(devices));
  }

 private:
  std::shared_ptr<Pulse> pulse_;
};

// The connection and its loop thread are made when devices are first asked
// for, so a program that never records holds neither.
class PulseSystem final : public AudioSystem {
 public:
  explicit PulseSystem(PulseOptions options) : options_(std::move(options)) {}
  // Nothing to set up per thread: every thread may use the connection.
  HResult initialize_thread() override { return kOk; }
  void uninitialize_thread() override {}
  std::expected<std::shared_ptr<DeviceEnumerator>, HResult> create_device_enumerator() override {
    std::lock_guard lock(mutex_);
    if (!pulse_) pulse_ = std::make_shared<Pulse>(options_);
    return std::make_shared<PulseEnumerator>(pulse_);
  }

 private:
  const PulseOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Pulse> pulse_;
};

}  // namespace

std::shared_ptr<AudioSystem> pulse_audio_system(PulseOptions options) {
  return std::make_shared<PulseSystem>(std::move(options));
}

}  // namespace palvorin::platform::audio_session
