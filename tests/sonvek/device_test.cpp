/*
 * Checks how the device layer turns what an audio system reports into formats, names, lists and
 * errors, with a fake system in place of a real one. A test registers endpoints on the fake, picks
 * the default of each flow, may arm a failure for one operation, and then compares what the layer
 * returns. The fixture holds one fake with one Host on top of it, while table tests build a new
 * pair for every row, so that no row sees the devices or failures of another. The fake also logs
 * its operations, and counting log lines shows when a client was activated or left alone.
 */
#include "sonvek/host/wasapi/device.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/audio_session.hpp"
#include "sonvek/host/wasapi/stream.hpp"
#include "sonvek/print.hpp"

namespace palvorin::sonvek::wasapi {
namespace {

using platform::audio_session::float_mix_format;
using platform::fake::AudioOp;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeDevice;

// Begins with a stereo output "out" and a mono microphone "mic", each the default of its flow,
// both at 48000 Hz. The differing channel counts let a test tell which of the two it was given.
class DeviceLayer : public ::testing::Test {
 protected:
  // The body runs after the members are initialised, so the endpoints are added to a system that
  // the Host already holds.
  DeviceLayer() {
    sys->add_device({.id = "out",
                     .flow = DataFlow::Render,
                     .name = {as::kVariantWideString, u"Lautsprecher"},
                     .mix_format = float_mix_format(48000, 2)});
    sys->add_device({.id = "mic",
                     .flow = DataFlow::Capture,
                     .name = {as::kVariantWideString, u"Mikrofon"},
                     .mix_format = float_mix_format(48000, 1)});
    sys->set_default(DataFlow::Render, "out");
    sys->set_default(DataFlow::Capture, "mic");
  }
  // The capture device with this mix format (and limits).
  AudioDevice mic_with(as::WaveFormat mix,
                       std::optional<as::AudioClient2::Limits> limits = std::nullopt) {
    sys->add_device({.id = "x", .flow = DataFlow::Capture, .mix_format = mix, .limits = limits});
    // The device is fetched back through the default lookup, so it has to take over from "mic" as
    // the capture default first. "mic" itself stays registered.
    sys->set_default(DataFlow::Capture, "x");
    // Dereferenced without a check, so a caller must not have armed a failure that breaks the
    // default lookup.
    return *default_device(host, DataFlow::Capture);
  }
  // Compares whole lines, so "Activate mic" does not count a line that merely starts with it.
  int count(const std::string& line) {
    // Kept in a local so that begin and end belong to the same container.
    auto log = sys->log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }

  std::shared_ptr<FakeAudioSystem> sys = std::make_shared<FakeAudioSystem>();
  // Has to stand after `sys`: members are initialised in the order of their declaration, and this
  // one takes the pointer.
  Host host{sys};
};

// Makes a stereo format at 44100 Hz whose fields agree with each other: 16 bits give a block of 2
// * 16 / 8 = 4 bytes. The average byte rate is left as the struct sets it.
as::WaveFormat wave(std::uint16_t tag, std::uint16_t bits, as::Guid sub = {}) {
  as::WaveFormat f;
  f.format_tag = tag;
  f.channels = 2;
  f.samples_per_sec = 44100;
  f.bits_per_sample = bits;
  f.block_align = static_cast<std::uint16_t>(2 * bits / 8);
  // An extensible format carries 22 further bytes after the basic header; the plain tags carry
  // none.
  f.cb_size = tag == as::kWaveFormatExtensible ? 22 : 0;
  f.sub_format = sub;
  return f;
}

// The tag decides as much as the width does. 32-bit integers pass as extensible PCM but not under
// the plain PCM tag, 24 bits are refused under both, and float passes at 32 bits alone.
TEST_F(DeviceLayer, MixFormatsMapToSampleFormatsOrAreRefused) {
  as::Guid almost_pcm = as::kSubtypePcm;
  // Flips one bit in the last byte of the identifier, so a comparison that stops short of the full
  // 16 bytes would take this for PCM.
  almost_pcm.data4[7] ^= 1;
  struct Case {
    as::WaveFormat mix;
    // Empty means that the format must be refused with NotSupported.
    std::optional<SampleFormat> expected;
  } cases[] = {
      {wave(as::kWaveFormatPcm, 8), SampleFormat::U8},
      {wave(as::kWaveFormatExtensible, 8, as::kSubtypePcm), SampleFormat::U8},
      {wave(as::kWaveFormatPcm, 16), SampleFormat::I16},
      {wave(as::kWaveFormatExtensible, 16, as::kSubtypePcm), SampleFormat::I16},
      {wave(as::kWaveFormatIeeeFloat, 32), SampleFormat::F32},
      {wave(as::kWaveFormatExtensible, 32, as::kSubtypeIeeeFloat), SampleFormat::F32},
      {wave(as::kWaveFormatExtensible, 32, as::kSubtypePcm), SampleFormat::I32},
      {wave(as::kWaveFormatExtensible, 64, as::kSubtypePcm), SampleFormat::I64},
      {wave(as::kWaveFormatPcm, 32), std::nullopt},
      {wave(as::kWaveFormatExtensible, 16, almost_pcm), std::nullopt},
      {wave(as::kWaveFormatExtensible, 24, as::kSubtypePcm), std::nullopt},
      {wave(as::kWaveFormatPcm, 24), std::nullopt},
      {wave(as::kWaveFormatExtensible, 128, as::kSubtypeIeeeFloat), std::nullopt},
      {wave(as::kWaveFormatIeeeFloat, 64), std::nullopt},
      {wave(as::kWaveFormatExtensible, 64, as::kSubtypeIeeeFloat), std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(testing::Message()
                 << "tag " << c.mix.format_tag << " bits " << c.mix.bits_per_sample);
    auto s = std::make_shared<FakeAudioSystem>();
    s->add_device({.id = "d", .flow = DataFlow::Capture, .mix_format = c.mix});
    s->set_default(DataFlow::Capture, "d");
    Host h(s);
    auto format = default_format(*default_device(h, DataFlow::Capture));
    if (c.expected) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_TRUE(format.has_value());
      EXPECT_EQ(format->sample_format, *c.expected);
      EXPECT_EQ(format->channels, 2);
      EXPECT_EQ(format->sample_rate, 44100u);
    } else {
      ASSERT_FALSE(format.has_value());
      EXPECT_EQ(format.error().kind, AudioErrorKind::NotSupported);
    }
  }
}

TEST_F(DeviceLayer, BufferLimitsBecomeFramesOrUnknown) {
  auto known = default_format(
      mic_with(float_mix_format(48000, 1), as::AudioClient2::Limits{30'000, 20'000'000}));
  ASSERT_TRUE(known.has_value());
  // Limits come in units of 100 ns: 30,000 are 3 ms, which at 48000 Hz is 144 frames, and
  // 20,000,000 are 2 s, which is 96000 frames.
  EXPECT_EQ(known->buffer_min, 144u);
  EXPECT_EQ(known->buffer_max, 96000u);

  // "out" was registered without limits. Unknown is then expressed as the widest range, from 0 to
  // the largest 32-bit number.
  auto without = default_format(*default_device(host, DataFlow::Render));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->buffer_min, 0u);
  EXPECT_EQ(without->buffer_max, 4294967295u);

  // A device that has limits but fails the query for them must still yield a format; the range
  // falls back to unknown and the error is dropped.
  sys->fail(AudioOp::BufferSizeLimits, as::kFail);
  auto refused = default_format(
      mic_with(float_mix_format(48000, 1), as::AudioClient2::Limits{30'000, 20'000'000}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->buffer_min, 0u);
  EXPECT_EQ(refused->buffer_max, 4294967295u);
}

// An invalidated device gets its own kind with an empty text, whichever operation reports it.
// Other codes become Backend errors with the system's message and the code in hex, or the bare hex
// number where there is no message, as for 0x80041234.
TEST_F(DeviceLayer, FormatFailuresFollowTheResultCodeRule) {
  struct Case {
    AudioOp op;
    as::HResult code;
    AudioError expected;
  } cases[] = {
      {AudioOp::Activate, as::kDeviceInvalidated, {AudioErrorKind::DeviceNotAvailable, ""}},
      {AudioOp::Activate, as::kFail, {AudioErrorKind::Backend, "Unspecified error (0x80004005)"}},
      {AudioOp::GetMixFormat, as::kDeviceInvalidated, {AudioErrorKind::DeviceNotAvailable, ""}},
      {AudioOp::GetMixFormat, as::code(0x80041234), {AudioErrorKind::Backend, "0x80041234"}},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeAudioSystem>();
    s->add_device({.id = "d", .flow = DataFlow::Capture, .mix_format = float_mix_format(48000, 1)});
    s->set_default(DataFlow::Capture, "d");
    // The failure is armed for one operation per row, which shows that activation and the mix
    // format query follow the same rule.
    s->fail(c.op, c.code);
    Host h(s);
    auto format = default_format(*default_device(h, DataFlow::Capture));
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error(), c.expected);
  }
}

TEST_F(DeviceLayer, ConfigsOfTheWrongFlowAreRefusedWithoutTouchingTheClient) {
  auto out = *default_device(host, DataFlow::Render);
  auto mic = *default_device(host, DataFlow::Capture);
  EXPECT_EQ(default_input_config(out).error().kind, AudioErrorKind::NotSupported);
  EXPECT_EQ(default_output_config(mic).error().kind, AudioErrorKind::NotSupported);
  // Counted before the two matching calls below, which may activate a client themselves. Zero here
  // shows that the flow is compared first and a refusal costs no activation.
  EXPECT_EQ(count("Activate out") + count("Activate mic"), 0);
  EXPECT_EQ(default_input_config(mic)->channels, 1);
  EXPECT_EQ(default_output_config(out)->channels, 2);
}

TEST_F(DeviceLayer, WaveFormatsOfTheFiveExpressibleSampleFormats) {
  auto f32 = config_to_wave_format(48000, 2, SampleFormat::F32);
  ASSERT_TRUE(f32.has_value());
  EXPECT_EQ(f32->format_tag, 0xFFFE);
  EXPECT_EQ(f32->bits_per_sample, 32);
  EXPECT_EQ(f32->valid_bits_per_sample, 32);
  // Two channels of 4 bytes make a block of 8, and 48000 blocks per second make the 384000 bytes
  // checked next.
  EXPECT_EQ(f32->block_align, 8);
  EXPECT_EQ(f32->avg_bytes_per_sec, 384000u);
  EXPECT_EQ(f32->cb_size, 22);
  EXPECT_EQ(f32->channel_mask, 0u);
  EXPECT_EQ(f32->sub_format, as::kSubtypeIeeeFloat);
  EXPECT_EQ(f32->channels, 2);
  EXPECT_EQ(f32->samples_per_sec, 48000u);

  // Up to 16 bits the plain PCM tag 1 is used without extra bytes; the 32-bit and 64-bit integers
  // need the extensible tag 0xFFFE with its 22 bytes.
  struct Case {
    SampleFormat format;
    std::uint16_t tag, bits, cb_size;
    // Expected in the plain rows as well, although their cb_size of 0 says that no extension
    // follows.
    as::Guid sub;
  } cases[] = {
      {SampleFormat::I16, 1, 16, 0, as::kSubtypePcm},
      {SampleFormat::U8, 1, 8, 0, as::kSubtypePcm},
      {SampleFormat::I32, 0xFFFE, 32, 22, as::kSubtypePcm},
      {SampleFormat::I64, 0xFFFE, 64, 22, as::kSubtypePcm},
  };
  for (const auto& c : cases) {
    auto f = config_to_wave_format(16000, 3, c.format);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->format_tag, c.tag);
    EXPECT_EQ(f->bits_per_sample, c.bits);
    EXPECT_EQ(f->cb_size, c.cb_size);
    EXPECT_EQ(f->sub_format, c.sub);
    // Three channels of 16 bits give 6 bytes per block, and so 96000 bytes per second at 16000 Hz.
    EXPECT_EQ(f->block_align, 3 * c.bits / 8);
    EXPECT_EQ(f->avg_bytes_per_sec, 16000u * 3 * c.bits / 8);
  }
  // These formats have no wave format here, so the result is empty, whatever the rate and
  // channels.
  for (auto none : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U16, SampleFormat::U32,
                    SampleFormat::U64, SampleFormat::F64}) {
    EXPECT_FALSE(config_to_wave_format(48000, 2, none).has_value());
  }
  // Bytes per second are 32-bit arithmetic.
  EXPECT_EQ(config_to_wave_format(4'000'000'000u, 2, SampleFormat::I64)->avg_bytes_per_sec,
            static_cast<std::uint32_t>(4'000'000'000ull * 16));
}

TEST_F(DeviceLayer, SupportAnswers) {
  auto mic = *default_device(host, DataFlow::Capture);
  auto format = *config_to_wave_format(48000, 1, SampleFormat::F32);
  struct Case {
    as::HResult answer;
    std::optional<as::WaveFormat> closest;
    // Keeps three outcomes apart: supported, not supported, and a query that failed. The system's
    // "false" is a success code that comes with a closest match, so testing for success alone
    // would wrongly report support.
    std::expected<bool, AudioError> expected;
  } cases[] = {
      {as::kOk, std::nullopt, true},
      {as::kFalse, float_mix_format(44100, 2), false},
      {as::kUnsupportedFormat, std::nullopt, false},
      {as::kDeviceInvalidated, std::nullopt,
       std::unexpected(AudioError{AudioErrorKind::DeviceNotAvailable, ""})},
  };
  for (const auto& c : cases) {
    sys->set_support(c.answer, c.closest);
    // Asked for again in every round on the same device record, while the answer of the fake
    // changes underneath.
    auto slot = ensure_audio_client(mic);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(is_format_supported(**slot->client, format), c.expected);
  }
}

TEST_F(DeviceLayer, DeviceListHoldsOnlyCaptureEndpoints) {
  sys->add_device(
      {.id = "mic2", .flow = DataFlow::Capture, .name = {as::kVariantWideString, u"Headset"}});
  auto list = device_list(host);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  while (auto device = device_list_next(*list)) names.push_back(*device_friendly_name(*device));
  // Compares the whole list, so it also fixes the order of registration and shows that
  // "Lautsprecher", an output, is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"Mikrofon", "Headset"}));

  auto empty = std::make_shared<FakeAudioSystem>();
  empty->add_device({.id = "out", .flow = DataFlow::Render});
  Host only_output(empty);
  // No microphone is not an error: the list is made and its first step already yields nothing.
  auto none = device_list(only_output);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(device_list_next(*none).has_value());
}

TEST_F(DeviceLayer, DeviceListFailuresUseTheOperatingSystemForm) {
  // Errors from listing are worded differently from format errors: the code appears as a signed
  // decimal. -2147467259 is the 32-bit value 0x80004005 read as signed.
  sys->fail(AudioOp::EnumEndpoints, as::kFail);
  EXPECT_EQ(device_list(host).error(),
            (AudioError{AudioErrorKind::Backend, "Unspecified error (os error -2147467259)"}));
  auto other = std::make_shared<FakeAudioSystem>();
  // Here the enumeration itself succeeds and counting its entries fails, which must surface in the
  // same form.
  other->fail(AudioOp::GetCount, as::kOutOfMemory);
  Host h(other);
  EXPECT_EQ(device_list(h).error().text,
            "Not enough memory resources are available to complete this operation (os error "
            "-2147024882)");
}

// A missing device and a failing system look alike to the caller, because the result has no place
// for an error.
TEST_F(DeviceLayer, DefaultDeviceIsNoneOnAnyFailure) {
  EXPECT_TRUE(default_device(host, DataFlow::Capture).has_value());
  // "mic" is still set as the capture default when it disappears, so the lookup meets a default
  // without a device.
  sys->remove_device("mic");
  EXPECT_FALSE(default_device(host, DataFlow::Capture).has_value());
  sys->fail(AudioOp::DefaultEndpoint, as::kServiceNotRunning);
  EXPECT_FALSE(default_device(host, DataFlow::Render).has_value());
}

TEST_F(DeviceLayer, FriendlyNames) {
  // The table holds views, and each case builds its variant: g++ 12 at -O3
  // takes a table of aggregates that own strings for one whose clean-up on
  // an exception may destroy elements it never built.
  struct Case {
    // 31 is the variant type of a wide string. Any other type, like the 0 in the last row, is
    // reported with its number.
    std::uint16_t type;
    // The name ends at the first null: nine units of "Kopf\0rest" go in and "Kopf" comes out. That
    // row states its length because a view made from the bare literal would already stop at the
    // null. Surrounding blanks are kept.
    std::u16string_view wide;
    // UTF-8 as it must come out. A surrogate without its partner becomes U+FFFD (EF BF BD), while
    // the pair D83C DFA4 joins to U+1F3A4, written as F0 9F 8E A4.
    std::expected<std::string_view, std::string_view> expected;
  } cases[] = {
      {31, u"Mikrofon (USB)", "Mikrofon (USB)"},
      {31,
       u"A\xD800"
       "B",
       "A\xEF\xBF\xBD"
       "B"},
      {31, u"\xDC00", "\xEF\xBF\xBD"},
      {31, u"\xD83C\xDFA4 Gr\u00FCn", "\xF0\x9F\x8E\xA4 Gr\xC3\xBCn"},
      {31, std::u16string_view(u"Kopf\0rest", 9), "Kopf"},
      {31, u"  Mic  ", "  Mic  "},
      {0, u"", std::unexpected("property store produced invalid data: 0")},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeAudioSystem>();
    s->add_device({.id = "d",
                   .flow = DataFlow::Capture,
                   .name = as::PropVariant{c.type, std::u16string(c.wide)}});
    s->set_default(DataFlow::Capture, "d");
    Host h(s);
    const auto name = device_friendly_name(*default_device(h, DataFlow::Capture));
    if (c.expected)
      EXPECT_EQ(name, std::string(*c.expected));
    else
      EXPECT_EQ(name.error(),
                (AudioError{AudioErrorKind::Backend, std::string(c.expected.error())}));
  }
  // A property that cannot be read gets a prefix of its own, unlike one that was read but has the
  // wrong type.
  sys->fail(AudioOp::GetValue, as::kNotFound);
  EXPECT_EQ(device_friendly_name(*default_device(host, DataFlow::Capture)).error().text,
            "failed to retrieve name from property store: Element not found (0x80070490)");
}

TEST_F(DeviceLayer, EachRecordHasItsOwnClientSlot) {
  auto mic = *default_device(host, DataFlow::Capture);
  // The first call activates a client and leaves it in the record's slot; the second finds it
  // there, hence one activation.
  ASSERT_TRUE(default_format(mic).has_value());
  ASSERT_TRUE(default_format(mic).has_value());
  EXPECT_EQ(count("Activate mic"), 1);
  // A stream takes the client out of the slot; the next use activates anew.
  ASSERT_TRUE(build_capture_stream(mic, {1, 48000, std::nullopt}, SampleFormat::F32).has_value());
  // Still one: building the stream used the client that was waiting in the slot.
  EXPECT_EQ(count("Activate mic"), 1);
  ASSERT_TRUE(default_format(mic).has_value());
  EXPECT_EQ(count("Activate mic"), 2);
  // A new record for the same endpoint starts with an empty slot, so it activates its own client
  // even though `mic` holds one.
  ASSERT_TRUE(default_format(*default_device(host, DataFlow::Capture)).has_value());
  EXPECT_EQ(count("Activate mic"), 3);
}

TEST(DeviceLayerThreads, RuntimeSetUpIsUndoneOnlyAfterSuccess) {
  // A set-up that reports a changed mode did not take effect, so undoing it would unbalance the
  // thread's count. The layer must go on working in that case all the same.
  for (auto [result, undone] : {std::pair{as::kOk, 1}, std::pair{as::kChangedMode, 0}}) {
    auto s = std::make_shared<FakeAudioSystem>();
    s->add_device({.id = "d", .flow = DataFlow::Capture, .mix_format = float_mix_format(48000, 1)});
    s->set_default(DataFlow::Capture, "d");
    s->set_thread_init(result);
    Host h(s);
    auto device = *default_device(h, DataFlow::Capture);
    // Runs on a thread of its own so that the thread ends before the counts are read; join makes
    // sure of that. The two calls inside show that one thread is set up once, not once per call.
    std::thread([&] {
      ASSERT_TRUE(default_format(device).has_value());
      ASSERT_TRUE(default_format(device).has_value());
    }).join();
    // At most one, since the test's own thread is still running and keeps its set-up.
    EXPECT_EQ(s->thread_uninits(), undone);
    // Once for the enumerator on this thread, once on the other thread.
    EXPECT_EQ(s->thread_inits(), 2);
  }
}

// These cases have no error to return: the process ends with code 101 and a message on standard
// error, which the last argument of each check matches.
TEST(DeviceLayerDeathTest, BrokenContractsEndTheProcess) {
  // Starts the test program anew for each check instead of continuing in a forked copy, which
  // matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = std::make_shared<FakeAudioSystem>();
        s->set_thread_init(as::kOutOfMemory);
        Host h(s);
        h.device_enumerator();
      },
      testing::ExitedWithCode(101), "Failed to initialize COM: Not enough memory");
  // Making the list succeeds; the process ends when the entry is taken and turns out to lack the
  // endpoint interface.
  EXPECT_EXIT(
      {
        auto s = std::make_shared<FakeAudioSystem>();
        s->add_device({.id = "d", .flow = DataFlow::Capture, .has_endpoint_interface = false});
        Host h(s);
        auto list = device_list(h);
        device_list_next(*list);
      },
      testing::ExitedWithCode(101), "could not query IMMDevice interface for IMMEndpoint");
  // The device is found as usual, and the failure strikes when its direction is asked for.
  EXPECT_EXIT(
      {
        auto s = std::make_shared<FakeAudioSystem>();
        s->add_device({.id = "d", .flow = DataFlow::Capture});
        s->set_default(DataFlow::Capture, "d");
        s->fail(AudioOp::GetDataFlow, as::kFail);
        Host h(s);
        endpoint_data_flow(*default_device(h, DataFlow::Capture));
      },
      testing::ExitedWithCode(101), "could not get endpoint data_flow");
}

}  // namespace
}  // namespace palvorin::sonvek::wasapi
