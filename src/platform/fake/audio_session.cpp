/*
 * Stands in for the audio session interfaces in memory: a test scripts devices, failures, packets
 * and clock readings on FakeAudioSystem, and the code under test meets them through the as::
 * objects. Control runs from create_device_enumerator() to a device, its client and, after
 * initialize(), the capture, render and clock objects, all keeping the system alive by shared_ptr.
 * Device descriptions are copied on the way down, while queues, failures, padding and played bytes
 * stay shared behind mu_. Events are set only after mu_ is let go. Packets arrive, padding changes
 * and the clock advances only when the test says so.
 */
#include "platform/fake/audio_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace palvorin::platform::fake {

using as::HResult;


// State of one initialized client, shared by that client and the capture or render objects it
// hands out. The system itself keeps only weak references in streams_, so a stream disappears from
// scripting once its last holder is gone.
struct FakeAudioSystem::Stream {
  std::string device;
  // True for loopback on a playback device too, so this is the direction of the data and not the
  // device's flow.
  bool capture = true;
  std::uint32_t buffer_frames = 0;
  std::uint32_t frame_bytes = 0;
  bool started = false;
  std::shared_ptr<as::Event> event;
  // A deque, because get_buffer() hands out a pointer into the front packet, and push_back() on a
  // deque leaves references to existing elements valid.
  std::deque<FakePacket> packets;
  bool held = false;  // the front packet was handed out and not released
  // Playback buffer that get_buffer() lends out: buffer_frames times frame_bytes, sized once in
  // initialize() so that its address stays the same.
  std::vector<std::byte> scratch;
};

namespace {

// Sixteen bytes are enough for the longest result, "0xFFFFFFFF" with its terminator (11); 255
// becomes "0xFF".
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace

// ---- Scripting ----------------------------------------------------------------

void FakeAudioSystem::add_device(FakeDevice device) {
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

// The id is not checked against devices_ here; an unknown one shows up later as kNotFound from
// get_default_audio_endpoint().
void FakeAudioSystem::set_default(as::DataFlow flow, std::string id) {
  std::lock_guard lock(mu_);
  defaults_[flow] = std::move(id);
}

// An empty `device` makes the result apply to every device without an entry of its own for `op`. A
// later call with the same pair replaces the earlier result.
void FakeAudioSystem::fail(AudioOp op, HResult hr, std::string device) {
  std::lock_guard lock(mu_);
  failures_[{op, std::move(device)}] = hr;
}

// Fixes the answer of is_format_supported() for all devices and formats; until this is called,
// every format is accepted.
void FakeAudioSystem::set_support(HResult hr, std::optional<as::WaveFormat> closest) {
  std::lock_guard lock(mu_);
  support_ = {hr, std::move(closest)};
}

void FakeAudioSystem::set_thread_init(HResult hr) {
  std::lock_guard lock(mu_);
  thread_init_ = hr;
}

// Takes the device out of the lists and wakes its streams, as a thread blocked on the event would
// otherwise not notice. Its next scripted call then answers kDeviceInvalidated. Objects already
// handed out keep working on their own copies.
void FakeAudioSystem::remove_device(const std::string& id) {
  std::vector<std::shared_ptr<as::Event>> wake;
  {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const FakeDevice& d) { return d.id == id; });
    std::erase_if(defaults_, [&](const auto& kv) { return kv.second == id; });
    // Recorded before any event is set, so that a woken thread already finds the device gone.
    removed_.push_back(id);
    for (auto& w : streams_) {
      if (auto s = w.lock(); s && s->device == id && s->event) wake.push_back(s->event);
    }
  }
  // Outside the lock, because the woken thread's next call into the system needs mu_.
  for (auto& e : wake) e->set();
}

// Queues the packet on the newest living capture stream of the device. Without such a stream the
// packet is dropped, so the client has to be initialized first.
void FakeAudioSystem::push_packet(const std::string& id, FakePacket packet) {
  std::shared_ptr<as::Event> wake;
  {
    std::lock_guard lock(mu_);
    // Newest first: when a client was reopened while the old one still lives, the packet goes to
    // the new one.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      auto s = it->lock();
      if (!s || s->device != id || !s->capture) continue;
      s->packets.push_back(std::move(packet));
      // A stream not yet started only queues; start() then sets the event for packets already
      // waiting.
      if (s->started) wake = s->event;
      break;
    }
  }
  if (wake) wake->set();
}

// Kept per device, so it may be set before any client exists; get_current_padding() limits it to
// the buffer size.
void FakeAudioSystem::set_padding(const std::string& id, std::uint32_t frames) {
  std::lock_guard lock(mu_);
  padding_[id] = frames;
}

// Sets the event of the device's newest living stream without adding data, whether it captures or
// plays and whether or not it was started. This lets a test produce a wake-up with nothing to
// read.
void FakeAudioSystem::signal(const std::string& id) {
  std::shared_ptr<as::Event> wake;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      if (auto s = it->lock(); s && s->device == id) {
        wake = s->event;
        break;
      }
    }
  }
  if (wake) wake->set();
}

void FakeAudioSystem::set_clock(std::uint64_t performance_counter) {
  std::lock_guard lock(mu_);
  clock_ = performance_counter;
}

// A copy, so the caller can go through it while other threads keep adding lines.
std::vector<std::string> FakeAudioSystem::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// All bytes released to the device so far, joined across its streams; empty when nothing was
// played.
std::vector<std::byte> FakeAudioSystem::rendered(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = rendered_.find(id);
  return it == rendered_.end() ? std::vector<std::byte>{} : it->second;
}

int FakeAudioSystem::thread_inits() const {
  std::lock_guard lock(mu_);
  return thread_inits_;
}

int FakeAudioSystem::thread_uninits() const {
  std::lock_guard lock(mu_);
  return thread_uninits_;
}

int FakeAudioSystem::live_clients(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_clients_.find(id);
  return it == live_clients_.end() ? 0 : it->second;
}

// The result scripted for an operation; mu_ must already be held. Removal wins over everything,
// then the device's own entry, then the entry for all devices, then kOk. With a failure for Start
// under "" and kOk for Start under "a", device "a" starts while the others fail.
HResult FakeAudioSystem::scripted(AudioOp op, const std::string& device) const {
  if (!device.empty() && std::ranges::find(removed_, device) != removed_.end()) {
    // These two still answer for a removed device, unless a failure is scripted for them.
    if (op != AudioOp::GetDataFlow && op != AudioOp::GetValue) return as::kDeviceInvalidated;
  }
  if (auto it = failures_.find({op, device}); it != failures_.end()) return it->second;
  if (auto it = failures_.find({op, std::string{}}); it != failures_.end()) return it->second;
  return as::kOk;
}

// The caller holds mu_. Most callers note the call before looking up its scripted result, so
// failed attempts appear in the log as well.
void FakeAudioSystem::note(std::string line) {
  log_.push_back(std::move(line));
}

// ---- Interfaces ----------------------------------------------------------------

class FakeCaptureImpl final : public as::CaptureClient {
 public:
  FakeCaptureImpl(std::shared_ptr<FakeAudioSystem> sys, std::shared_ptr<FakeAudioSystem::Stream> s)
      : sys_(std::move(sys)), s_(std::move(s)) {}

  std::expected<std::uint32_t, HResult> get_next_packet_size() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetNextPacketSize, s_->device); as::failed(hr)) {
      return std::unexpected(hr);
    }
    // Reports the front packet only, not the sum of the queue; 0 tells the caller's read loop to
    // stop.
    return s_->packets.empty() ? 0 : s_->packets.front().frames;
  }
  std::expected<Packet, HResult> get_buffer() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetBuffer, s_->device); as::failed(hr)) {
      return std::unexpected(hr);
    }
    // An empty queue is a success with a default Packet, not an error.
    if (s_->packets.empty()) return Packet{};
    const FakePacket& p = s_->packets.front();
    s_->held = true;
    // The data pointer refers to the queued packet itself and stays valid until release_buffer()
    // removes it.
    return Packet{p.data.data(), p.frames, p.flags, 0, p.performance_counter};
  }
  // Drops the whole front packet whatever `frames` says, as the number is only logged. A scripted
  // failure leaves the packet in front and still held, so the release can be tried again.
  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(sys_->mu_);
    sys_->note("ReleaseBuffer " + s_->device + " frames=" + std::to_string(frames));
    if (HResult hr = sys_->scripted(AudioOp::ReleaseBuffer, s_->device); as::failed(hr)) return hr;
    // Each release needs a get_buffer() before it, otherwise a packet nobody has read would be
    // lost.
    if (!s_->held) return as::kOutOfOrder;
    s_->held = false;
    s_->packets.pop_front();
    return as::kOk;
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::shared_ptr<FakeAudioSystem::Stream> s_;
};

class FakeRenderImpl final : public as::RenderClient {
 public:
  FakeRenderImpl(std::shared_ptr<FakeAudioSystem> sys, std::shared_ptr<FakeAudioSystem::Stream> s)
      : sys_(std::move(sys)), s_(std::move(s)) {}

  // Lends the same scratch buffer each time, so bytes from the previous round are still in it
  // until the caller overwrites them. The limit is the full buffer size; the scripted padding is
  // not subtracted.
  std::expected<std::byte*, HResult> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetBuffer, s_->device); as::failed(hr)) {
      return std::unexpected(hr);
    }
    if (frames > s_->buffer_frames) return std::unexpected(as::kBufferTooLarge);
    return s_->scratch.data();
  }
  // Moves what the caller wrote to the device's rendered bytes and advances its clock. For 480
  // frames of 4 bytes, 1920 bytes are appended and the position grows by 480.
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    std::lock_guard lock(sys_->mu_);
    sys_->note("ReleaseBuffer " + s_->device + " frames=" + std::to_string(frames));
    if (HResult hr = sys_->scripted(AudioOp::ReleaseBuffer, s_->device); as::failed(hr)) return hr;
    std::size_t bytes = std::size_t{frames} * s_->frame_bytes;
    // The caller need not write anything for a silent buffer, so zeros replace the leftovers
    // before they are recorded.
    if ((flags & as::kBufferFlagsSilent) != 0) std::memset(s_->scratch.data(), 0, bytes);
    sys_->played_frames_[s_->device] += frames;
    auto& out = sys_->rendered_[s_->device];
    out.insert(out.end(), s_->scratch.begin(),
               s_->scratch.begin() + static_cast<std::ptrdiff_t>(bytes));
    return as::kOk;
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::shared_ptr<FakeAudioSystem::Stream> s_;
};

class FakeClockImpl final : public as::AudioClock {
 public:
  FakeClockImpl(std::shared_ptr<FakeAudioSystem> sys, std::string device)
      : sys_(std::move(sys)), device_(std::move(device)) {}
  // Pairs the frames played on the device with the counter from set_clock(). The frames are
  // counted per device, not per client, and are 0 before the first release.
  std::expected<Position, HResult> get_position() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::ClockPosition, device_); as::failed(hr)) {
      return std::unexpected(hr);
    }
    const auto played = sys_->played_frames_.find(device_);
    return Position{played == sys_->played_frames_.end() ? 0 : played->second, sys_->clock_};
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::string device_;
};

class FakeClient2 final : public as::AudioClient2 {
 public:
  FakeClient2(std::shared_ptr<FakeAudioSystem> sys, std::string device, Limits limits)
      : sys_(std::move(sys)), device_(std::move(device)), limits_(limits) {}
  // Gives the limits scripted for the device, whatever the format.
  std::expected<Limits, HResult> get_buffer_size_limits(const as::WaveFormat&, bool) override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::BufferSizeLimits, device_); as::failed(hr)) {
      return std::unexpected(hr);
    }
    return limits_;
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::string device_;
  Limits limits_;
};

// One activated client. It counts itself in live_clients_ from construction to destruction, so a
// test can see whether clients were let go. Both ends take mu_, so a client must not be created or
// destroyed while that lock is held.
class FakeClientImpl final : public as::AudioClient {
 public:
  FakeClientImpl(std::shared_ptr<FakeAudioSystem> sys, FakeDevice device)
      : sys_(std::move(sys)), device_(std::move(device)) {
    std::lock_guard lock(sys_->mu_);
    ++sys_->live_clients_[device_.id];
  }
  ~FakeClientImpl() override {
    std::lock_guard lock(sys_->mu_);
    --sys_->live_clients_[device_.id];
  }
  // A copy would be counted down without having been counted up.
  FakeClientImpl(const FakeClientImpl&) = delete;
  FakeClientImpl& operator=(const FakeClientImpl&) = delete;

  std::expected<as::WaveFormat, HResult> get_mix_format() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetMixFormat, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    return device_.mix_format;
  }
  Support is_format_supported(as::ShareMode, const as::WaveFormat&) override {
    std::lock_guard lock(sys_->mu_);
    sys_->note("IsFormatSupported " + device_.id);
    // Looks at removed_ directly instead of calling scripted(), so only removal and set_support()
    // decide the answer.
    if (std::ranges::find(sys_->removed_, device_.id) != sys_->removed_.end()) {
      return {as::kDeviceInvalidated, std::nullopt};
    }
    if (sys_->support_) return {sys_->support_->first, sys_->support_->second};
    return {as::kOk, std::nullopt};
  }
  // Creates the stream that the other calls depend on; a second success on the same client is
  // impossible. The buffer size comes from the scripted device, while `duration` is only logged.
  HResult initialize(as::ShareMode, std::uint32_t flags, std::int64_t duration, std::int64_t,
                     const as::WaveFormat& format) override {
    std::lock_guard lock(sys_->mu_);
    sys_->note("Initialize " + device_.id + " flags=" + hex(flags) +
               " duration=" + std::to_string(duration));
    if (HResult hr = sys_->scripted(AudioOp::Initialize, device_.id); as::failed(hr)) return hr;
    if (stream_) return as::kAlreadyInitialized;
    bool loopback = (flags & as::kStreamFlagsLoopback) != 0;
    // Loopback records what a device plays, so it needs a playback device.
    if (loopback && device_.flow != as::DataFlow::Render) return as::kWrongEndpointType;
    stream_ = std::make_shared<FakeAudioSystem::Stream>();
    stream_->device = device_.id;
    stream_->capture = loopback || device_.flow == as::DataFlow::Capture;
    stream_->buffer_frames = device_.buffer_frames;
    stream_->frame_bytes = format.block_align;
    // With 480 buffer frames and a block of 4 bytes this is 1920 zero bytes, the most that
    // get_buffer() can lend out.
    stream_->scratch.assign(std::size_t{device_.buffer_frames} * format.block_align, std::byte{0});
    // Appended last, which is what lets push_packet() and signal() find the newest stream from the
    // back.
    sys_->streams_.push_back(stream_);
    return as::kOk;
  }
  std::expected<std::uint32_t, HResult> get_buffer_size() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetBufferSize, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    if (!stream_) return std::unexpected(as::kNotInitialized);
    return stream_->buffer_frames;
  }
  std::expected<std::uint32_t, HResult> get_current_padding() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::GetCurrentPadding, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    if (!stream_) return std::unexpected(as::kNotInitialized);
    auto it = sys_->padding_.find(device_.id);
    // Padding can't exceed the buffer: 1000 scripted frames on a 480-frame buffer answer 480, and
    // a device with none scripted answers 0.
    return std::min(it == sys_->padding_.end() ? 0u : it->second, stream_->buffer_frames);
  }
  // Needs initialize() first, because the event is stored in the stream. Set it before start() so
  // that the first wake-up is not missed.
  HResult set_event_handle(std::shared_ptr<as::Event> event) override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::SetEventHandle, device_.id); as::failed(hr)) return hr;
    if (!stream_) return as::kNotInitialized;
    stream_->event = std::move(event);
    return as::kOk;
  }
  // Starts the stream and, when there is work at once, sets its event after the lock is released.
  // A second start without stop() answers kNotStopped.
  HResult start() override {
    std::shared_ptr<as::Event> wake;
    {
      std::lock_guard lock(sys_->mu_);
      sys_->note("Start " + device_.id);
      if (HResult hr = sys_->scripted(AudioOp::Start, device_.id); as::failed(hr)) return hr;
      if (!stream_) return as::kNotInitialized;
      if (stream_->started) return as::kNotStopped;
      stream_->started = true;
      // Waiting packets and an empty playback buffer are ready at once.
      if (!stream_->capture || !stream_->packets.empty()) wake = stream_->event;
    }
    if (wake) wake->set();
    return as::kOk;
  }
  // Queued packets survive a stop, and the next start() signals them again. Stopping an idle
  // stream answers kFalse.
  HResult stop() override {
    std::lock_guard lock(sys_->mu_);
    sys_->note("Stop " + device_.id);
    if (HResult hr = sys_->scripted(AudioOp::Stop, device_.id); as::failed(hr)) return hr;
    if (!stream_) return as::kNotInitialized;
    if (!stream_->started) return as::kFalse;
    stream_->started = false;
    return as::kOk;
  }
  std::expected<std::shared_ptr<as::CaptureClient>, HResult> capture_client() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::CaptureService, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    // A client that was not initialized gets this answer too, whereas audio_clock() answers
    // kNotInitialized.
    if (!stream_ || !stream_->capture) return std::unexpected(as::kWrongEndpointType);
    return std::make_shared<FakeCaptureImpl>(sys_, stream_);
  }
  std::expected<std::shared_ptr<as::RenderClient>, HResult> render_client() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::RenderService, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    if (!stream_ || stream_->capture) return std::unexpected(as::kWrongEndpointType);
    return std::make_shared<FakeRenderImpl>(sys_, stream_);
  }
  std::expected<std::shared_ptr<as::AudioClock>, HResult> audio_clock() override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::ClockService, device_.id); as::failed(hr)) {
      return std::unexpected(hr);
    }
    if (!stream_) return std::unexpected(as::kNotInitialized);
    return std::make_shared<FakeClockImpl>(sys_, device_.id);
  }
  // No limits on the scripted device means that the interface is missing, so callers can be tested
  // with nullptr. Only the client's own copy is read, hence no lock.
  std::shared_ptr<as::AudioClient2> query_client2() override {
    if (!device_.limits) return nullptr;
    return std::make_shared<FakeClient2>(sys_, device_.id, *device_.limits);
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  FakeDevice device_;
  std::shared_ptr<FakeAudioSystem::Stream> stream_;
};

namespace {

// Reaches the system only through `check_`, a plain function that takes the lock and looks up the
// result, so a failure scripted after the endpoint was obtained still counts.
class FakeEndpoint final : public as::MMEndpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakeAudioSystem> sys, FakeDevice device,
               as::HResult (*check)(FakeAudioSystem&, const std::string&))
      : sys_(std::move(sys)), device_(std::move(device)), check_(check) {}
  std::expected<as::DataFlow, HResult> get_data_flow() override {
    if (HResult hr = check_(*sys_, device_.id); as::failed(hr)) return std::unexpected(hr);
    return device_.flow;
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  FakeDevice device_;
  as::HResult (*check_)(FakeAudioSystem&, const std::string&);
};

// Holds the result that was scripted when the store was opened; a later fail() changes only stores
// opened after it.
class FakeProperties final : public as::PropertyStore {
 public:
  FakeProperties(as::HResult scripted, as::PropVariant name, as::PropVariant enumerator)
      : scripted_(scripted), name_(std::move(name)), enumerator_(std::move(enumerator)) {}
  std::expected<as::PropVariant, HResult> get_value(const as::PropertyKey& key) override {
    if (as::failed(scripted_)) return std::unexpected(scripted_);
    if (key == as::kFriendlyNameKey) return name_;
    if (key == as::kEnumeratorNameKey) return enumerator_;
    // An unknown key is a success with an empty value.
    return as::PropVariant{};
  }

 private:
  as::HResult scripted_;
  as::PropVariant name_;
  as::PropVariant enumerator_;
};

}  // namespace

class FakeDeviceImpl final : public as::Device {
 public:
  FakeDeviceImpl(std::shared_ptr<FakeAudioSystem> sys, FakeDevice device)
      : sys_(std::move(sys)), device_(std::move(device)) {}

  // The lock covers only the log and the lookup and ends before the client is made, because
  // FakeClientImpl's constructor takes mu_ itself.
  std::expected<std::shared_ptr<as::AudioClient>, HResult> activate_audio_client() override {
    {
      std::lock_guard lock(sys_->mu_);
      sys_->note("Activate " + device_.id);
      if (HResult hr = sys_->scripted(AudioOp::Activate, device_.id); as::failed(hr)) {
        return std::unexpected(hr);
      }
    }
    return std::make_shared<FakeClientImpl>(sys_, device_);
  }
  std::shared_ptr<as::MMEndpoint> query_endpoint() override {
    if (!device_.has_endpoint_interface) return nullptr;
    return std::make_shared<FakeEndpoint>(sys_, device_,
                                          [](FakeAudioSystem& s, const std::string& id) {
                                            std::lock_guard lock(s.mu_);
                                            return s.scripted(AudioOp::GetDataFlow, id);
                                          });
  }
  // Opening succeeds in every case; a failure scripted for GetValue, for this device or for all,
  // appears at get_value().
  std::expected<std::shared_ptr<as::PropertyStore>, HResult> open_property_store() override {
    std::lock_guard lock(sys_->mu_);
    return std::make_shared<FakeProperties>(sys_->scripted(AudioOp::GetValue, device_.id),
                                            device_.name, device_.enumerator);
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  FakeDevice device_;
};

namespace {

// A snapshot of the devices found by one enumeration. Devices added or removed later don't change
// it, and a failing count does not stop item() from answering.
class FakeCollection final : public as::DeviceCollection {
 public:
  FakeCollection(HResult count_result, std::vector<std::shared_ptr<as::Device>> devices)
      : count_result_(count_result), devices_(std::move(devices)) {}
  std::expected<std::uint32_t, HResult> get_count() override {
    if (as::failed(count_result_)) return std::unexpected(count_result_);
    return static_cast<std::uint32_t>(devices_.size());
  }
  std::expected<std::shared_ptr<as::Device>, HResult> item(std::uint32_t index) override {
    // Valid indexes run from 0 to count - 1; an empty collection refuses index 0.
    if (index >= devices_.size()) return std::unexpected(as::kInvalidArg);
    return devices_[index];
  }

 private:
  HResult count_result_;
  std::vector<std::shared_ptr<as::Device>> devices_;
};

}  // namespace

class FakeEnumeratorImpl final : public as::DeviceEnumerator {
 public:
  explicit FakeEnumeratorImpl(std::shared_ptr<FakeAudioSystem> sys) : sys_(std::move(sys)) {}

  std::expected<std::shared_ptr<as::Device>, HResult> get_default_audio_endpoint(
      as::DataFlow flow, as::Role) override {
    std::lock_guard lock(sys_->mu_);
    // No device is known yet, so only a failure scripted with an empty device id applies here.
    if (HResult hr = sys_->scripted(AudioOp::DefaultEndpoint, {}); as::failed(hr)) {
      return std::unexpected(hr);
    }
    auto it = sys_->defaults_.find(flow);
    if (it == sys_->defaults_.end()) return std::unexpected(as::kNotFound);
    // The default is stored as an id, so it must also name a device in the list; otherwise the
    // answer is the same as with no default.
    for (const auto& d : sys_->devices_) {
      if (d.id == it->second) return std::make_shared<FakeDeviceImpl>(sys_, d);
    }
    return std::unexpected(as::kNotFound);
  }

  std::expected<std::shared_ptr<as::DeviceCollection>, HResult> enum_audio_endpoints(
      as::DataFlow flow, std::uint32_t) override {
    std::lock_guard lock(sys_->mu_);
    if (HResult hr = sys_->scripted(AudioOp::EnumEndpoints, {}); as::failed(hr)) {
      return std::unexpected(hr);
    }
    std::vector<std::shared_ptr<as::Device>> found;
    for (const auto& d : sys_->devices_) {
      // DataFlow::All keeps every device; otherwise the flow must match exactly. The state mask is
      // ignored.
      if (flow == as::DataFlow::All || d.flow == flow) {
        found.push_back(std::make_shared<FakeDeviceImpl>(sys_, d));
      }
    }
    return std::make_shared<FakeCollection>(sys_->scripted(AudioOp::GetCount, {}),
                                            std::move(found));
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
};

// Counts the attempt even when the scripted result is a failure, so a test comparing it with
// thread_uninits() has to allow for failed attempts.
HResult FakeAudioSystem::initialize_thread() {
  std::lock_guard lock(mu_);
  ++thread_inits_;
  return thread_init_;
}

void FakeAudioSystem::uninitialize_thread() {
  std::lock_guard lock(mu_);
  ++thread_uninits_;
}

std::expected<std::shared_ptr<as::DeviceEnumerator>, HResult>
FakeAudioSystem::create_device_enumerator() {
  {
    std::lock_guard lock(mu_);
    if (HResult hr = scripted(AudioOp::CreateEnumerator, {}); as::failed(hr)) {
      return std::unexpected(hr);
    }
  }
  // shared_from_this() requires that the system is already owned by a shared_ptr; on a plain local
  // object it throws std::bad_weak_ptr.
  return std::make_shared<FakeEnumeratorImpl>(shared_from_this());
}

}  // namespace palvorin::platform::fake
