/*
 * Checks how a microphone is classed by its name and which one is opened when the user has chosen
 * a device, or has chosen none. The first two tests are plain tables over the pure functions. The
 * others put fake endpoints behind a real host, so names, default device and hands-free marking
 * travel through property reads before a choice is made. Each of those tests adds its devices
 * first, sets the default by id, and then asks for the list, the resolved name or the opened
 * device.
 */
#include "audio/mic_choice.hpp"

#include <gtest/gtest.h>

#include "platform/fake/audio_session.hpp"

namespace palvorin::audio {
namespace {

namespace w = sonvek::wasapi;
namespace as = platform::audio_session;
using platform::audio_session::float_mix_format;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeDevice;

// Matching ignores case, as the two upper-case names show, one of them with a non-ASCII letter. A
// name that hits no table ends up as Other.
TEST(MicChoice, NamesFallIntoClassesTableByTable) {
  struct Case {
    const char* name;
    MicClass expected;
  } cases[] = {
      {"Mikrofonarray (Realtek(R) Audio)", MicClass::BuiltIn},
      {"Stereomix (Realtek(R) Audio)", MicClass::Virtual},  // virtual is tried first
      {"Headset (AirPods Pro Hands-Free)", MicClass::HandsFree},
      {"CABLE Output (VB-Audio Virtual Cable)", MicClass::Virtual},
      {"USB Audio Device", MicClass::Other},
      {"FREISPRECH-EINRICHTUNG", MicClass::HandsFree},
      {"Internes Mikrofon", MicClass::BuiltIn},
      {"Monitor of Harness-Ausgabe", MicClass::Virtual},
      {"INTEGRIERTES ÄRRAY", MicClass::BuiltIn},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_name(c.name), c.expected) << c.name;
  // A headset microphone by its bus, whatever its name says.
  EXPECT_EQ(classify_name("WH-1000XM4", true), MicClass::HandsFree);
}

// A chosen name counts only when it equals a listed one exactly: "usb mic" and "USB Mic " both
// miss, so the default is returned. With nothing chosen, a hands-free default yields to a built-in
// microphone first, even if another is listed earlier, then to an Other one, and never to a
// virtual one. Without a default the result is none, however many microphones are listed.
TEST(MicChoice, PickTable) {
  const ListedMic headset{"Headset (Bluetooth Hands-Free)", MicClass::HandsFree};
  const ListedMic array{"Mikrofonarray (Intel)", MicClass::BuiltIn};
  const ListedMic usb{"USB Mic", MicClass::Other};
  const ListedMic mix{"Stereomix", MicClass::Virtual};
  const std::optional<std::string> none;
  struct Case {
    std::string wanted;
    std::optional<std::string> default_name;
    std::vector<ListedMic> mics;
    std::optional<std::string> expected;
  } cases[] = {
      {"USB Mic", none, {usb}, "USB Mic"},
      {"USB Mic",
       "Mikrofonarray (Intel)",
       {{"usb mic", MicClass::Other}, array},
       "Mikrofonarray (Intel)"},
      {"USB Mic ", "Mikrofonarray (Intel)", {usb, array}, "Mikrofonarray (Intel)"},
      {"", headset.name, {headset, usb, array}, array.name},
      {"", headset.name, {headset, usb}, usb.name},
      {"", headset.name, {headset, mix}, headset.name},
      {"", none, {usb, array}, none},
      {"", "Weg", {usb}, "Weg"},  // a default outside the list stays the default
      {"Stereomix", usb.name, {usb, mix}, "Stereomix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_listed_mic(c.wanted, c.default_name, c.mics), c.expected)
        << "wanted '" << c.wanted << "'";
  }
}

class Devices : public ::testing::Test {
 protected:
  void add(const std::string& id, std::u16string name, as::DataFlow flow = as::DataFlow::Capture,
           as::PropVariant enumerator = {}) {
    // Filled member by member: g++ 12 at -O3 takes the clean-up of a braced
    // device whose later members may throw for one that destroys a name it
    // never built.
    FakeDevice device;
    device.id = id;
    device.flow = flow;
    device.name = {as::kVariantWideString, std::move(name)};
    device.enumerator = std::move(enumerator);
    device.mix_format = float_mix_format(48000, 1);
    sys->add_device(std::move(device));
  }
  std::shared_ptr<FakeAudioSystem> sys = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<w::Host> host = std::make_shared<w::Host>(sys);
  std::string selection;
  // The lambda captures this and reads selection when called, so a test can change the choice
  // after the fixture is built. The members above it are declared in the order they depend on each
  // other.
  MicDevices devices{host, [this] { return selection; }};
};

// The virtual default is missing from the list yet still appears under "auto". The headset's name
// gives nothing away; its flag is true because of the enumerator property. The render endpoint is
// not listed at all.
TEST_F(Devices, TheListLeavesOutVirtualDevicesButAutoMayNameOne) {
  add("mix", u"Stereomix (Realtek(R) Audio)");
  add("bt", u"WH-1000XM4", as::DataFlow::Capture,
      {as::kVariantWideString, std::u16string(as::kHandsFreeEnumerator)});
  add("usb", u"USB \"Mic\"");
  add("out", u"Lautsprecher", as::DataFlow::Render);
  sys->set_default(as::DataFlow::Capture, "mix");
  EXPECT_EQ(
      mic_list_json(list_mics_body(*host)),
      R"j({"list":[["WH-1000XM4",true],["USB \"Mic\"",false]],"auto":"Stereomix (Realtek(R) Audio)"})j");
  // A hands-free default gives way to the other microphone.
  sys->set_default(as::DataFlow::Capture, "bt");
  EXPECT_EQ(resolve_mic(devices), "USB \"Mic\"");
  EXPECT_EQ(w::device_friendly_name(*find_input_device(devices)), "USB \"Mic\"");
}

TEST_F(Devices, NoCaptureDeviceGivesAnEmptyListAndNoChoice) {
  add("out", u"Lautsprecher", as::DataFlow::Render);
  EXPECT_EQ(mic_list_json(list_mics_body(*host)), R"({"list":[],"auto":null})");
  EXPECT_FALSE(find_input_device(devices).has_value());
  // Listed microphones without a default: none unless chosen by name.
  add("usb", u"USB Mic");
  EXPECT_EQ(resolve_mic(devices), std::nullopt);
  selection = "USB Mic";
  EXPECT_EQ(resolve_mic(devices), "USB Mic");
  EXPECT_EQ(w::device_friendly_name(*find_input_device(devices)), "USB Mic");
}

TEST_F(Devices, UnreadableNamesAreSkippedAndAFailingListIsEmpty) {
  add("a", u"Kaputt");
  add("b", u"USB Mic");
  sys->set_default(as::DataFlow::Capture, "b");
  // The failure is tied to id "a", so only that device loses its name and "b" stays listed.
  sys->fail(platform::fake::AudioOp::GetValue, as::kFail, "a");
  auto listing = list_mics_body(*host);
  EXPECT_EQ(listing.mics, (std::vector<ListedMic>{{"USB Mic", MicClass::Other}}));
  // Only enumeration fails now. The default endpoint is found another way, which is why
  // default_name survives an empty list.
  sys->fail(platform::fake::AudioOp::EnumEndpoints, as::kFail);
  listing = list_mics_body(*host);
  EXPECT_TRUE(listing.mics.empty());
  EXPECT_EQ(listing.default_name, "USB Mic");
  // The chosen name cannot be looked up: the default device is opened.
  selection = "Kaputt";
  EXPECT_EQ(w::device_friendly_name(*find_input_device(devices)), "USB Mic");
}

}  // namespace
}  // namespace palvorin::audio
