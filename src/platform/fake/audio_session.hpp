// Scripted audio devices for tests: endpoints with names and mix formats,
// result codes injected per operation, capture packets pushed by the test,
// render buffers read back, a settable clock, device removal, and a log of
// the calls that change a client's state.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_session.hpp"

namespace palvorin::platform::fake {

namespace as = platform::audio_session;

// The operations whose result a test can script.
enum class AudioOp {
  CreateEnumerator,
  DefaultEndpoint,
  EnumEndpoints,
  GetCount,
  Activate,
  GetDataFlow,
  GetValue,
  GetMixFormat,
  BufferSizeLimits,
  Initialize,
  GetBufferSize,
  GetCurrentPadding,
  SetEventHandle,
  Start,
  Stop,
  CaptureService,
  RenderService,
  ClockService,
  GetNextPacketSize,
  GetBuffer,
  ReleaseBuffer,
  ClockPosition,
};

struct FakeDevice {
  std::string id;  // how the log and the test name the device
  as::DataFlow flow = as::DataFlow::Capture;
  as::PropVariant name{as::kVariantWideString, u"Mikrofon"};
  as::PropVariant enumerator{};  // kEnumeratorNameKey's value
  as::WaveFormat mix_format{};
  // The second client interface's limits; none: the client has no second
  // interface.
  std::optional<as::AudioClient2::Limits> limits{};
  bool has_endpoint_interface = true;
  std::uint32_t buffer_frames = 480;
};

struct FakePacket {
  std::vector<std::byte> data;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t performance_counter = 0;
};

class FakeAudioSystem final : public as::AudioSystem,
                              public std::enable_shared_from_this<FakeAudioSystem> {
 public:
  // ---- Scripting ----
  void add_device(FakeDevice device);
  void set_default(as::DataFlow flow, std::string id);
  // Every later call of `op` on that device (any device when empty) answers hr.
  void fail(AudioOp op, as::HResult hr, std::string device = {});
  // The next is_format_supported answers this, with this closest match.
  void set_support(as::HResult hr, std::optional<as::WaveFormat> closest = std::nullopt);
  void set_thread_init(as::HResult hr);
  // The device goes: it leaves the list and the defaults, its clients answer
  // kDeviceInvalidated and their events are signalled.
  void remove_device(const std::string& id);
  // A packet for the newest capture stream of the device; signals its event.
  void push_packet(const std::string& id, FakePacket packet);
  // Render streams of the device report this much padding.
  void set_padding(const std::string& id, std::uint32_t frames);
  // Signals the event of the newest stream of the device (buffer ready).
  void signal(const std::string& id);
  // The performance-counter value that clocks report.
  void set_clock(std::uint64_t performance_counter);

  // ---- Observing ----
  // Calls that change state, as "Initialize <id> flags=0x40000 duration=0",
  // "Start <id>", "Stop <id>", "ReleaseBuffer <id> frames=480",
  // "IsFormatSupported <id>", "Activate <id>".
  std::vector<std::string> log() const;
  // Everything written by render streams of the device, in order.
  std::vector<std::byte> rendered(const std::string& id) const;
  int thread_inits() const;
  int thread_uninits() const;
  // Clients of the device still held by someone.
  int live_clients(const std::string& id) const;

  // ---- The session runtime ----
  as::HResult initialize_thread() override;
  void uninitialize_thread() override;
  std::expected<std::shared_ptr<as::DeviceEnumerator>, as::HResult> create_device_enumerator()
      override;

  struct Stream;  // one initialised client

 private:
  friend class FakeEnumeratorImpl;
  friend class FakeDeviceImpl;
  friend class FakeClientImpl;
  friend class FakeCaptureImpl;
  friend class FakeRenderImpl;
  friend class FakeClockImpl;
  friend class FakeClient2;

  // Lock held: the scripted failure of op on the device, or kOk.
  as::HResult scripted(AudioOp op, const std::string& device) const;
  void note(std::string line);

  mutable std::mutex mu_;
  std::vector<FakeDevice> devices_;
  std::map<as::DataFlow, std::string> defaults_;
  std::map<std::pair<AudioOp, std::string>, as::HResult> failures_;
  std::vector<std::string> removed_;
  std::optional<std::pair<as::HResult, std::optional<as::WaveFormat>>> support_;
  as::HResult thread_init_ = as::kOk;
  int thread_inits_ = 0;
  int thread_uninits_ = 0;
  std::uint64_t clock_ = 0;
  std::vector<std::string> log_;
  std::map<std::string, std::vector<std::byte>> rendered_;
  // Frames a render device was given: the fake plays them at once.
  std::map<std::string, std::uint64_t> played_frames_;
  std::map<std::string, std::uint32_t> padding_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::map<std::string, int> live_clients_;
};

}  // namespace palvorin::platform::fake
