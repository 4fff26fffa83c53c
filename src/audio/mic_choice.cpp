/*
 * Chooses the microphone to record from and describes the choices as JSON. list_mics_body walks
 * the host's devices and gives each readable name a class; pick_listed_mic then decides on names
 * alone, without touching a device. resolve_mic joins the two with the stored selection, and
 * find_input_device turns the resulting name back into a device. Since names are the only link
 * between these steps, each one has to cope with a name that no longer matches.
 */
#include "audio/mic_choice.hpp"

#include <array>

#include "base/text.hpp"
#include "records/json.hpp"

namespace palvorin::audio {

namespace w = sonvek::wasapi;

namespace {

struct Keywords {
  MicClass mic_class;
  std::vector<std::string_view> words;
};

// Tried in this order: a name of a virtual device may also name the maker of
// a built-in one ("Stereomix (Realtek(R) Audio)").
const std::array<Keywords, 3>& keyword_tables() {
  static const std::array<Keywords, 3> tables{{
      {MicClass::HandsFree,
       {"hands-free", "handsfree", "freisprech", "bluetooth", "airpods", "bthhfenum"}},
      {MicClass::Virtual,
       {"stereo mix", "stereomix", "cable output", "vb-audio", "voicemeeter", "virtual",
        "teams audio", "zoomaudio", "monitor of"}},
      {MicClass::BuiltIn, {"array", "intern", "integriert", "built-in", "realtek"}},
  }};
  return tables;
}

bool is_hands_free_bus(const w::AudioDevice& device) {
  auto enumerator = w::device_enumerator_name(device);
  // The folded name is searched for the marker anywhere in it; a device whose enumerator cannot be
  // read counts as not hands-free, leaving the decision to its name.
  return enumerator && base::fold_word(*enumerator).find("bthhfenum") != std::string::npos;
}

}  // namespace

MicClass classify_name(std::string_view name, bool hands_free_bus) {
  // The bus outranks the name, so a headset with an ordinary or built-in sounding name is still
  // recognised.
  if (hands_free_bus) return MicClass::HandsFree;
  const std::string lower = base::fold_word(name);
  for (const auto& table : keyword_tables()) {
    for (auto word : table.words) {
      if (lower.find(word) != std::string::npos) return table.mic_class;
    }
  }
  return MicClass::Other;
}

// Advances the caller's list to the next device with a readable name. Nameless devices are skipped
// here, so an empty result means the end of the list and can end the caller's loop.
std::optional<ListedMic> classify_mic_name(w::DeviceList& list) {
  while (auto device = w::device_list_next(list)) {
    auto name = w::device_friendly_name(*device);
    if (!name) continue;
    MicClass c = classify_name(*name, is_hands_free_bus(*device));
    return ListedMic{std::move(*name), c};
  }
  return std::nullopt;
}

MicListing list_mics_body(w::Host& host) {
  MicListing out;
  if (auto d = w::default_device(host, w::DataFlow::Capture)) {
    if (auto name = w::device_friendly_name(*d)) out.default_name = std::move(*name);
  }
  auto list = w::device_list(host);
  // A default name already found is kept, so pick_listed_mic can still fall back on it without a
  // list.
  if (!list) return out;
  while (auto mic = classify_mic_name(*list)) out.mics.push_back(std::move(*mic));
  return out;
}

std::optional<std::string> pick_listed_mic(std::string_view wanted,
                                           const std::optional<std::string>& default_name,
                                           const std::vector<ListedMic>& mics) {
  auto first = [&](auto pred) -> const ListedMic* {
    for (const auto& m : mics) {
      if (pred(m)) return &m;
    }
    return nullptr;
  };
  // A wanted microphone that is not listed, such as one unplugged, falls through to the automatic
  // choice.
  if (!wanted.empty() && first([&](const ListedMic& m) { return m.name == wanted; }))
    return std::string(wanted);
  if (!default_name) return std::nullopt;
  const ListedMic* def = first([&](const ListedMic& m) { return m.name == *default_name; });
  // A hands-free default gives way to the first built-in microphone, else to the first of class
  // Other. Virtual devices are never put in its place; with no substitute, the default stays.
  if (def != nullptr && def->mic_class == MicClass::HandsFree) {
    for (MicClass instead : {MicClass::BuiltIn, MicClass::Other}) {
      if (auto* m = first([&](const ListedMic& x) { return x.mic_class == instead; }))
        return m->name;
    }
  }
  return default_name;
}

std::optional<std::string> resolve_mic(const MicDevices& devices) {
  const std::string wanted = devices.selection();
  MicListing listing = list_mics_body(*devices.host);
  return pick_listed_mic(wanted, listing.default_name, listing.mics);
}

// Walks the devices a second time because the listing holds only names. Of several devices with
// the same name the first wins, and if the chosen one has vanished since the listing, the default
// is used.
std::optional<w::AudioDevice> find_input_device(const MicDevices& devices) {
  auto chosen = resolve_mic(devices);
  if (chosen) {
    if (auto list = w::device_list(*devices.host)) {
      while (auto device = w::device_list_next(*list)) {
        if (w::device_friendly_name(*device) == *chosen) return device;
      }
    }
  }
  return w::default_device(*devices.host, w::DataFlow::Capture);
}

std::string mic_list_json(const MicListing& listing) {
  records::JsonWriter out(records::Form::Compact);
  out.begin_object();
  out.key("list");
  out.begin_array();
  for (const auto& m : listing.mics) {
    // Left out of the list only: the choice below still sees the full listing, so "auto" can name
    // a virtual default.
    if (m.mic_class == MicClass::Virtual) continue;
    out.begin_array();
    out.str(m.name);
    out.boolean(m.mic_class == MicClass::HandsFree);
    out.end_array();
  }
  out.end_array();
  out.field_opt_str("auto", pick_listed_mic("", listing.default_name, listing.mics));
  out.end_object();
  return out.take();
}

}  // namespace palvorin::audio
