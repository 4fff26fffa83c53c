// The audio-session services the device layer talks to: a device enumerator,
// endpoints with a data flow and a friendly name, audio clients with their
// capture, render and clock services, result codes, and auto-reset events.
// The shapes follow the session model the device layer was designed around
// (shared-mode clients, event-driven buffers, time in 100-ns units on the
// performance-counter time line), so the layer above needs no translation.
// Interfaces are held by std::shared_ptr; releasing the last reference
// releases the interface. Every call may be made from any thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palvorin::platform::audio_session {

// ---- Result codes ----------------------------------------------------------

// A 32-bit result code: negative is a failure, 0 and 1 are the two successes.
using HResult = std::int32_t;

constexpr HResult code(std::uint32_t bits) {
  return static_cast<HResult>(bits);
}

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = code(0x80004005);
inline constexpr HResult kNoInterface = code(0x80004002);
inline constexpr HResult kPointer = code(0x80004003);
inline constexpr HResult kInvalidArg = code(0x80070057);
inline constexpr HResult kOutOfMemory = code(0x8007000E);
inline constexpr HResult kNotFound = code(0x80070490);
inline constexpr HResult kTimeout = code(0x800705B4);
inline constexpr HResult kChangedMode = code(0x80010106);
inline constexpr HResult kNotInitialized = code(0x88890001);
inline constexpr HResult kAlreadyInitialized = code(0x88890002);
inline constexpr HResult kWrongEndpointType = code(0x88890003);
inline constexpr HResult kDeviceInvalidated = code(0x88890004);
inline constexpr HResult kNotStopped = code(0x88890005);
inline constexpr HResult kBufferTooLarge = code(0x88890006);
inline constexpr HResult kOutOfOrder = code(0x88890007);
inline constexpr HResult kUnsupportedFormat = code(0x88890008);
inline constexpr HResult kInvalidSize = code(0x88890009);
inline constexpr HResult kServiceNotRunning = code(0x88890010);
inline constexpr HResult kEventHandleNotSet = code(0x88890014);

inline constexpr bool failed(HResult hr) {
  return hr < 0;
}

// The failure of an operation system call: errno in the "win32" facility.
constexpr HResult from_errno(int err) {
  return code(0x80070000u | (static_cast<std::uint32_t>(err) & 0xFFFFu));
}

// The platform's message for a code (without a trailing full stop or line
// break), or nothing when it has none.
std::optional<std::string> result_message(HResult hr);

// ---- Formats -----------------------------------------------------------------

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr Guid kSubtypePcm{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeIeeeFloat{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// A wave format with its extensible fields. The extension (valid bits,
// channel mask, sub-format) counts only when cb_size is 22 and the tag is
// extensible.
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format{};
  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// A 32-bit float extensible format, as shared-mode mixers use.
WaveFormat float_mix_format(std::uint32_t rate, std::uint16_t channels);

// ---- Events ----------------------------------------------------------------

// An auto-reset event: set() makes it signalled until one wait takes the
// signal. Several sets before a wait count once.
class Event {
 public:
  virtual ~Event() = default;
  // False when the event could not be signalled.
  virtual bool set() = 0;
  // The descriptor that becomes readable while the event is signalled.
  virtual int descriptor() const = 0;
};

// A new event, not signalled; or the failure code.
std::expected<std::shared_ptr<Event>, HResult> create_event();

// Waits until one of the events is signalled, with no time-out, and takes
// the signal of the lowest-numbered signalled one; its index, or the errno
// of a failed wait.
std::expected<std::size_t, int> wait_for_any(std::span<Event* const> events);

// ---- Threads ---------------------------------------------------------------

// Names the calling thread; longer names are cut to the 15 bytes the
// system keeps.
void set_current_thread_name(std::string_view name);

// Asks for real-time priority for the calling thread; false when refused.
bool raise_current_thread_priority();

// Now on the performance-counter time line, in 100-ns units.
std::int64_t performance_counter_now();

// ---- Sessions --------------------------------------------------------------

enum class DataFlow : std::uint32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };
enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };

inline constexpr std::uint32_t kDeviceStateActive = 0x1;

inline constexpr std::uint32_t kStreamFlagsLoopback = 0x20000;
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x40000;

inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

// A property value; a wide string has the variant type 31.
inline constexpr std::uint16_t kVariantWideString = 31;
struct PropVariant {
  std::uint16_t type = 0;
  std::u16string wide;
};

struct PropertyKey {
  Guid format_id;
  std::uint32_t property_id = 0;
  friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
};
inline constexpr PropertyKey kFriendlyNameKey{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
// The bus driver that enumerated the device, a wide string. A microphone of a
// Bluetooth headset in its headset or hands-free profile answers
// kHandsFreeEnumerator; other devices may answer an empty variant.
inline constexpr PropertyKey kEnumeratorNameKey{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 24};
inline constexpr std::u16string_view kHandsFreeEnumerator = u"BTHHFENUM";

class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  virtual std::expected<PropVariant, HResult> get_value(const PropertyKey& key) = 0;
};

class AudioClock {
 public:
  virtual ~AudioClock() = default;
  struct Position {
    // In frames: a capture stream's frames taken, a render stream's frames
    // heard so far.
    std::uint64_t device_position = 0;
    std::uint64_t performance_counter = 0;  // 100-ns units, when the position was taken
  };
  virtual std::expected<Position, HResult> get_position() = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual std::expected<std::uint32_t, HResult> get_next_packet_size() = 0;
  struct Packet {
    const std::byte* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;
    std::uint64_t performance_counter = 0;  // of the packet's first frame
  };
  // The next packet, which stays valid until release_buffer.
  virtual std::expected<Packet, HResult> get_buffer() = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

class RenderClient {
 public:
  virtual ~RenderClient() = default;
  // Room for `frames` frames, to fill before release_buffer.
  virtual std::expected<std::byte*, HResult> get_buffer(std::uint32_t frames) = 0;
  virtual HResult release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// The second client interface: buffer limits of event-driven streams.
class AudioClient2 {
 public:
  virtual ~AudioClient2() = default;
  struct Limits {
    std::int64_t min_duration = 0;  // 100-ns units
    std::int64_t max_duration = 0;
  };
  virtual std::expected<Limits, HResult> get_buffer_size_limits(const WaveFormat& format,
                                                                bool event_driven) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual std::expected<WaveFormat, HResult> get_mix_format() = 0;
  struct Support {
    HResult result = kOk;
    std::optional<WaveFormat> closest_match;
  };
  virtual Support is_format_supported(ShareMode mode, const WaveFormat& format) = 0;
  // buffer_duration and periodicity in 100-ns units.
  virtual HResult initialize(ShareMode mode, std::uint32_t stream_flags,
                             std::int64_t buffer_duration, std::int64_t periodicity,
                             const WaveFormat& format) = 0;
  virtual std::expected<std::uint32_t, HResult> get_buffer_size() = 0;
  virtual std::expected<std::uint32_t, HResult> get_current_padding() = 0;
  // The event the client signals whenever a buffer is ready.
  virtual HResult set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
  // The services of an initialised client.
  virtual std::expected<std::shared_ptr<CaptureClient>, HResult> capture_client() = 0;
  virtual std::expected<std::shared_ptr<RenderClient>, HResult> render_client() = 0;
  virtual std::expected<std::shared_ptr<AudioClock>, HResult> audio_clock() = 0;
  // The second interface, or null when the client has none.
  virtual std::shared_ptr<AudioClient2> query_client2() = 0;
};

// The endpoint side of a device.
class MMEndpoint {
 public:
  virtual ~MMEndpoint() = default;
  virtual std::expected<DataFlow, HResult> get_data_flow() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::expected<std::shared_ptr<AudioClient>, HResult> activate_audio_client() = 0;
  // The endpoint interface, or null when the device has none.
  virtual std::shared_ptr<MMEndpoint> query_endpoint() = 0;
  virtual std::expected<std::shared_ptr<PropertyStore>, HResult> open_property_store() = 0;
};

class DeviceCollection {
 public:
  virtual ~DeviceCollection() = default;
  virtual std::expected<std::uint32_t, HResult> get_count() = 0;
  virtual std::expected<std::shared_ptr<Device>, HResult> item(std::uint32_t index) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // Fails with kNotFound when the flow has no default endpoint.
  virtual std::expected<std::shared_ptr<Device>, HResult> get_default_audio_endpoint(DataFlow flow,
                                                                                     Role role) = 0;
  virtual std::expected<std::shared_ptr<DeviceCollection>, HResult> enum_audio_endpoints(
      DataFlow flow, std::uint32_t state_mask) = 0;
};

// The session runtime: per-thread initialisation and the enumerator.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Per-thread initialisation (single-threaded apartment); kOk, kFalse when
  // already done, kChangedMode, or a failure.
  virtual HResult initialize_thread() = 0;
  // Undoes one successful initialize_thread on the calling thread.
  virtual void uninitialize_thread() = 0;
  virtual std::expected<std::shared_ptr<DeviceEnumerator>, HResult> create_device_enumerator() = 0;
};

// The sound server. Every request to it waits at most `round_trip` for the
// answer; the connection is made on first use and made again after it is
// lost. `server` empty means the default server (PULSE_SERVER and so on).
struct PulseOptions {
  std::string server;
  std::chrono::milliseconds round_trip{1500};
};
std::shared_ptr<AudioSystem> pulse_audio_system(PulseOptions options = {});

}  // namespace palvorin::platform::audio_session
