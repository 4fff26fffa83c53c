// Devices and formats: the process's device enumerator, the default endpoint
// of a data flow, the capture endpoints, an endpoint's data flow and name,
// its shared-mode mix format, and the wave format of a requested stream.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_session.hpp"
#include "sonvek/host/wasapi/com.hpp"
#include "sonvek/traits.hpp"

namespace palvorin::sonvek::wasapi {

using DataFlow = as::DataFlow;

// The one device enumerator of the process, created by the first thread
// that needs it. The program keeps one Host for its whole life.
class Host {
 public:
  explicit Host(std::shared_ptr<as::AudioSystem> system) : system_(std::move(system)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A failure to create it is a broken contract.
  as::DeviceEnumerator& device_enumerator();
  const std::shared_ptr<as::AudioSystem>& system() const { return system_; }

 private:
  std::shared_ptr<as::AudioSystem> system_;
  std::once_flag once_;
  std::shared_ptr<as::DeviceEnumerator> enumerator_;
};

// A lock around an optional audio client, shared by copies of one record.
struct ClientSlot {
  std::mutex mu;
  std::shared_ptr<as::AudioClient> client;
};

// One endpoint. Records made by default_device and device_list_next get a
// fresh, empty slot; copies of a record share it.
struct AudioDevice {
  std::shared_ptr<as::AudioSystem> system;
  std::shared_ptr<as::Device> endpoint;
  std::shared_ptr<ClientSlot> slot;
};

// The slot, locked, holding an activated client.
struct LockedClient {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<as::AudioClient>* client;
};

// The default endpoint of the flow for the console role; none on any failure.
std::optional<AudioDevice> default_device(Host& host, DataFlow flow);

// The active capture endpoints in the platform's order.
class DeviceList {
 public:
  DeviceList(std::shared_ptr<as::AudioSystem> system,
             std::shared_ptr<as::DeviceCollection> collection, std::uint32_t count)
      : system_(std::move(system)), collection_(std::move(collection)), count_(count) {}

 private:
  friend std::optional<AudioDevice> device_list_next(DeviceList& list);
  std::shared_ptr<as::AudioSystem> system_;
  std::shared_ptr<as::DeviceCollection> collection_;
  std::uint32_t count_;
  std::uint32_t index_ = 0;
};

std::expected<DeviceList, AudioError> device_list(Host& host);
// The next capture endpoint, or none at the end.
std::optional<AudioDevice> device_list_next(DeviceList& list);

DataFlow endpoint_data_flow(const AudioDevice& device);
std::expected<std::string, AudioError> device_friendly_name(const AudioDevice& device);
// The bus driver that enumerated the device; none when it cannot be read.
std::optional<std::string> device_enumerator_name(const AudioDevice& device);

// The device's slot, locked, holding an activated client; or the failure
// code (the lock released).
std::expected<LockedClient, as::HResult> ensure_audio_client(const AudioDevice& device);

std::expected<DeviceFormat, AudioError> default_format(const AudioDevice& device);
// default_format of a capture endpoint; NotSupported for a render endpoint.
std::expected<DeviceFormat, AudioError> default_input_config(const AudioDevice& device);
// default_format of a render endpoint; NotSupported for a capture endpoint.
std::expected<DeviceFormat, AudioError> default_output_config(const AudioDevice& device);

// The wave format of a stream; none for the sample formats it cannot express
// (I8, I24, U16, U32, U64, F64).
std::optional<as::WaveFormat> config_to_wave_format(std::uint32_t sample_rate,
                                                    std::uint16_t channels, SampleFormat format);

// Whether the client takes the format in shared mode; DeviceNotAvailable when
// its endpoint went away.
std::expected<bool, AudioError> is_format_supported(as::AudioClient& client,
                                                    const as::WaveFormat& format);

}  // namespace palvorin::sonvek::wasapi
