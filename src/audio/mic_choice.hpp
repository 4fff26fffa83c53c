// Which microphone a recording uses: the user's choice when it is present,
// else the system's default, passing over a headset's hands-free microphone
// for a built-in one (a headset recording through its microphone plays music
// tinny). Nothing is cached: every call lists the devices afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvek/host/wasapi/device.hpp"

namespace palvorin::audio {

enum class MicClass : std::uint8_t { BuiltIn = 0, Other = 1, HandsFree = 2, Virtual = 3 };

struct ListedMic {
  std::string name;
  MicClass mic_class = MicClass::Other;
  bool operator==(const ListedMic&) const = default;
};

struct MicListing {
  std::optional<std::string> default_name;
  std::vector<ListedMic> mics;  // in the platform's order
};

// The devices and the user's choice that the microphone is picked from.
// Copies share the host, so threads that outlive their starter may hold one.
struct MicDevices {
  std::shared_ptr<sonvek::wasapi::Host> host;
  // The selection: the setting `mic`, "" for the automatic choice.
  std::function<std::string()> selection;
};

// The class of a friendly name by its keywords (after full lower-casing);
// `hands_free_bus` marks a device that its bus reports as a headset's
// hands-free microphone.
MicClass classify_name(std::string_view name, bool hands_free_bus = false);

// The next capture device of the list with a readable name, with its class;
// none at the end.
std::optional<ListedMic> classify_mic_name(sonvek::wasapi::DeviceList& list);

MicListing list_mics_body(sonvek::wasapi::Host& host);

// The name to use: the wanted one when listed, else the default, with a
// hands-free default replaced by the first built-in, else the first other
// microphone. Names compare byte for byte.
std::optional<std::string> pick_listed_mic(std::string_view wanted,
                                           const std::optional<std::string>& default_name,
                                           const std::vector<ListedMic>& mics);

std::optional<std::string> resolve_mic(const MicDevices& devices);

// The device to open for a recording's microphone; none when there is none.
std::optional<sonvek::wasapi::AudioDevice> find_input_device(const MicDevices& devices);

// The reply of the command that lists microphones, compact JSON:
// {"list":[[name,bluetooth],...],"auto":name|null}, without virtual devices.
std::string mic_list_json(const MicListing& listing);

}  // namespace palvorin::audio
