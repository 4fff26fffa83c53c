// Captures on the harness's sound server: the test microphone, a microphone
// that goes away, the computer's sound of a meeting, and a server without
// any microphone.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio/capture.hpp"
#include "audio/wav.hpp"
#include "platform/audio_session.hpp"
#include "test_support/files.hpp"
#include "test_support/sound.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

using namespace std::chrono_literals;
using testing::amplitudes_of;
using testing::play_into_test_mic;
using testing::seconds_of;
using testing::shell;
using testing::tone;

// Each test here records into its own temporary folder, through capture services that talk to the
// harness's PulseAudio server, and then reads the written segments back. The sound crosses a real
// server in real time, so the tests sleep between steps and compare against bounds instead of
// exact lengths.
class HarnessCapture : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_OUTSIDE_HARNESS(); }
  // Some tests move the server's default source, and the server outlives the test, so the default
  // is put back here. TearDown also runs after a skip in SetUp, hence the second look at the
  // environment before pactl is called.
  void TearDown() override {
    if (std::getenv("HARNESS") != nullptr) shell("pactl set-default-source harness_mic");
  }
  // The chosen microphone is handed over as a callback that returns the same name at every call,
  // so the choice cannot change during a test.
  std::shared_ptr<const CaptureServices> services(const std::string& server = {},
                                                  std::string mic = {}) {
    auto host = std::make_shared<sonvek::wasapi::Host>(
        platform::audio_session::pulse_audio_system({server}));
    return system_capture_services({host, [mic] { return mic; }});
  }
  // A function that returns a value cannot use ASSERT. On a failed read it reports the failure and
  // returns no samples.
  std::vector<float> recorded() {
    auto audio = read_segments_audio(folder(), 0, 1000);
    EXPECT_TRUE(audio.has_value());
    return audio.value_or(std::vector<float>{});
  }
  // The folder does not exist when a test begins; the capture creates it.
  fs::path folder() const { return dir.path() / "rec"; }
  testing::TempDir dir;
};

TEST_F(HarnessCapture, AToneIntoTheMicrophoneIsRecordedAt16kHzWithItsLength) {
  auto handle = start_capture(folder(), false, services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  play_into_test_mic(tone(1.5, 1300, 0.5));
  // The end of the tone is still on its way through the server when playing returns. Stopping at
  // once could cut it off, and the length check below would fail.
  std::this_thread::sleep_for(800ms);
  auto result = stop_capture(std::move(*handle));
  ASSERT_TRUE(result.has_value()) << result.error();

  // The pipe delivers only what is written: the recording is as long as the tone.
  EXPECT_NEAR(result->seconds, 1.5, 0.1);
  EXPECT_GT(result->voiced_seconds, 1.2);
  auto segments = read_segments(folder());
  ASSERT_EQ(segments.size(), 1u);
  const std::string wav = testing::read_all(folder() / "seg-00000.wav");
  // The copy below reads bytes 24 to 27, so the file must hold at least the 44 bytes of a plain
  // WAV header.
  ASSERT_GE(wav.size(), 44u);
  std::uint32_t rate = 0;
  // A plain WAV header keeps the sample rate at offset 24 as a little-endian 32-bit number. The
  // bytes are copied because the string data need not be aligned for a 32-bit read.
  std::memcpy(&rate, wav.data() + 24, 4);
  EXPECT_EQ(rate, 16000u);
  EXPECT_GE(seconds_of(recorded(), 16000, {1300, 0.5}), 1.3);
}

TEST_F(HarnessCapture, AMicrophoneThatGoesIsReplacedByTheNewDefault) {
  // pactl prints the index of the loaded module, which is needed later to unload exactly this one.
  std::string module = shell(
      "pactl load-module module-null-source source_name=dtest_capture_gone "
      "description=Wegwerf-Mikrofon");
  ASSERT_FALSE(module.empty());
  shell("pactl set-default-source dtest_capture_gone");
  // The throwaway source is already the default at this point, so the capture begins on the device
  // that is about to go.
  auto handle = start_capture(folder(), false, services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  std::this_thread::sleep_for(500ms);
  // Unloading takes the source away under the running recording, which then has to find the other
  // microphone by itself.
  shell("pactl unload-module " + module);
  shell("pactl set-default-source harness_mic");
  // The tone goes into the harness's microphone, which the capture opens
  // within a few seconds.
  for (int i = 0; i < 8; ++i) {
    // The tone is repeated because the moment of the switch is not known. Eight times 0.5 s give 4
    // s of tone, of which 1 s has to arrive, so up to 3 s may be lost to the switch.
    play_into_test_mic(tone(0.5, 1700, 0.5));
    std::this_thread::sleep_for(500ms);
  }
  auto result = stop_capture(std::move(*handle));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_GE(seconds_of(recorded(), 16000, {1700, 0.5}), 1.0);
}

TEST_F(HarnessCapture, AMeetingRecordsTheComputersSoundAndItsLevels) {
  auto handle = start_capture(folder(), true, services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_FALSE(handle->status_copy().computer_sound_missing);
  // The microphone keeps the meeting's clock going while the computer plays.
  std::thread mic([] {
    // At 48 kHz 24000 samples are half a second, so six rounds give 3 s of silence, longer than
    // the 1.5 s tone played meanwhile.
    for (int i = 0; i < 6; ++i) play_into_test_mic(std::vector<std::int16_t>(24000, 0));
  });
  auto raw = dir.path() / "tone.raw";
  auto pcm = tone(1.5, 900, 0.4);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the player opens it. Two bytes per sample give the size.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * 2));
  // Raw data carries no header, so format, rate and channel count have to be spelled out to match
  // what tone() made.
  testing::ChildProcess player("/usr/bin/paplay",
                               {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                "--device=harness_out", raw.string()},
                               testing::environment());
  // This must stay an EXPECT: an ASSERT would leave the function before the join, and destroying a
  // joinable std::thread ends the whole process.
  EXPECT_EQ(player.wait(10s), 0) << player.err();
  mic.join();
  std::this_thread::sleep_for(500ms);
  auto result = stop_capture(std::move(*handle));
  ASSERT_TRUE(result.has_value()) << result.error();

  auto amplitudes = amplitudes_of(recorded(), 16000, 900);
  // The threshold of 0.1 is a quarter of the played amplitude of 0.4, which leaves room for a
  // lower level in the mix.
  EXPECT_GE(std::count_if(amplitudes.begin(), amplitudes.end(), [](double a) { return a > 0.1; }),
            10)
      << "the computer's tone is in the recording";
  const std::string levels = testing::read_all(folder() / "levels.bin");
  ASSERT_GE(levels.size(), 20u);
  int computer_heard = 0;
  // The levels lie in pairs, with the computer's at the odd offsets. The 20 bytes required above
  // are ten pairs, and five of the computer's values must be above zero.
  for (std::size_t i = 1; i < levels.size(); i += 2) computer_heard += levels[i] > 0;
  EXPECT_GE(computer_heard, 5);
}

TEST_F(HarnessCapture, AHeadsetMicrophoneOnBluetoothIsHandsFreeAndPassedOver) {
  // What the server's Bluetooth module gives a headset's microphone.
  std::string module = shell(
      "pactl load-module module-pipe-source source_name=dtest_headset "
      "file=$HARNESS_DIR/dtest_headset.fifo "
      "'source_properties=\"device.description=WH-1000XM4 device.bus=bluetooth "
      "bluetooth.protocol=handsfree_head_unit\"'");
  ASSERT_FALSE(module.empty());
  shell("pactl set-default-source dtest_headset");
  sonvek::wasapi::Host host(platform::audio_session::pulse_audio_system());
  auto listing = list_mics_body(host);
  // The module is unloaded before the checks, so a failed check leaves no headset behind for the
  // next test.
  shell("pactl unload-module " + module);
  // The listing shows the device's description, not the source name that pactl was given.
  EXPECT_EQ(listing.default_name, "WH-1000XM4");
  auto headset = std::find(listing.mics.begin(), listing.mics.end(),
                           ListedMic{"WH-1000XM4", MicClass::HandsFree});
  EXPECT_NE(headset, listing.mics.end());
  // The automatic choice takes the other microphone.
  EXPECT_EQ(pick_listed_mic("", listing.default_name, listing.mics), "Harness-Mikrofon");
}

// Two identical headsets: the list tells them apart in the order the sound
// server lists them, and the one chosen is the one recorded.
TEST_F(HarnessCapture, TwoMicrophonesOfOneNameAreToldApartAndRecordedByChoice) {
  std::vector<std::string> modules;
  // This local hides the fixture's directory of the same name; folder() still uses the fixture's.
  // The variable must be set, because a std::string cannot be built from a null pointer.
  const std::string dir = std::getenv("HARNESS_DIR");
  for (const char* name : {"dtest_twin_a", "dtest_twin_b"}) {
    // The pipe's format is fixed to what tone() produces, since a pipe passes on bare samples
    // without saying what they are.
    modules.push_back(shell(std::string("pactl load-module module-pipe-source source_name=") +
                            name + " file=" + dir + "/" + name +
                            ".fifo format=s16le rate=48000 channels=1 "
                            "source_properties=device.description=Zwilling"));
    ASSERT_FALSE(modules.back().empty());
  }
  sonvek::wasapi::Host host(platform::audio_session::pulse_audio_system());
  const auto listing = list_mics_body(host);
  std::vector<std::string> twins;
  for (const auto& mic : listing.mics)
    if (mic.name.starts_with("Zwilling")) twins.push_back(mic.name);
  EXPECT_EQ(twins, (std::vector<std::string>{"Zwilling", "Zwilling (2)"}));
  EXPECT_EQ(list_mics_body(host).mics, listing.mics) << "the same names at every look";

  // The name with the suffix is passed as the choice, so the capture must map it back to the
  // second source and not just to the shared description.
  auto handle = start_capture(folder(), false, services({}, "Zwilling (2)"));
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // The other one is not read while nobody records it: its pipe takes only
  // what fits.
  testing::play_into_fifo(dir + "/dtest_twin_a.fifo", tone(0.5, 900, 0.5));
  // The two pipes get different pitches, 900 and 2100 Hz, so the recording itself shows which of
  // them was read.
  testing::play_into_fifo(dir + "/dtest_twin_b.fifo", tone(1.5, 2100, 0.5));
  std::this_thread::sleep_for(800ms);
  auto result = stop_capture(std::move(*handle));
  // The modules go before the first ASSERT on the result, which would otherwise return and leave
  // both twins on the server.
  for (const auto& m : modules) shell("pactl unload-module " + m);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto audio = recorded();
  EXPECT_GE(seconds_of(audio, 16000, {2100, 0.5}), 1.2);
  EXPECT_LT(seconds_of(audio, 16000, {900, 0.5}), 0.2);
}

// Without the fixture there is no SetUp to skip the test, so the body does it. The private server
// keeps the harness's microphone out of reach.
TEST(NoMicrophone, TheStartSaysSoAndLeavesNoThread) {
  SKIP_OUTSIDE_HARNESS();
  testing::TempDir dir;
  testing::PrivateServer server(dir.path() / "pulse");
  auto host = std::make_shared<sonvek::wasapi::Host>(
      platform::audio_session::pulse_audio_system({server.address()}));
  auto sv = system_capture_services({host, [] { return std::string(); }});
  (void)list_mics_body(*host);  // the connection and its thread exist from here
  // Linux keeps one entry per thread of the process in this directory, so counting the entries
  // counts the threads.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  // Counted after the listing has started the connection's thread, so that a difference later can
  // come from the failed start alone.
  const auto before = threads();
  auto handle = start_capture(dir.path() / "rec", false, sv);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), "Kein Mikrofon gefunden.");
  EXPECT_FALSE(fs::exists(dir.path() / "rec"));
  // A thread that is ending may stay listed for a moment, so the count is polled instead of
  // compared once.
  EXPECT_TRUE(testing::eventually([&] { return threads() == before; }));
}

}  // namespace
}  // namespace palvorin::audio
