/*
 * Finds audio endpoints, reads their names and data flow, and translates between wave formats and
 * the layer's sample formats. A Host creates the enumerator once; default_device and the list
 * functions wrap its endpoints in records, and a record's slot keeps an audio client from the
 * first call that needs one. default_format uses that client in place, under the slot's lock.
 * Calls taken for granted end the program when they fail, while failures expected in normal use
 * come back as an AudioError or as nothing.
 */
#include "sonvek/host/wasapi/device.hpp"

#include "base/text.hpp"
#include "platform/fatal.hpp"
#include "records/json.hpp"

namespace palvorin::sonvek::wasapi {

namespace {

AudioError not_supported() {
  return {AudioErrorKind::NotSupported, {}};
}

// Plain PCM is accepted for 8 and 16 bits only; 32-bit and 64-bit integers count only in the
// extensible form, where the sub-format tells them from float. Any other width, such as 24, gives
// none.
std::optional<SampleFormat> sample_format_of(const as::WaveFormat& f) {
  bool extensible = f.format_tag == as::kWaveFormatExtensible;
  bool pcm = f.format_tag == as::kWaveFormatPcm || (extensible && f.sub_format == as::kSubtypePcm);
  switch (f.bits_per_sample) {
    case 8:
      if (pcm) return SampleFormat::U8;
      break;
    case 16:
      if (pcm) return SampleFormat::I16;
      break;
    case 32:
      if (f.format_tag == as::kWaveFormatIeeeFloat) return SampleFormat::F32;
      if (extensible && f.sub_format == as::kSubtypeIeeeFloat) return SampleFormat::F32;
      if (extensible && f.sub_format == as::kSubtypePcm) return SampleFormat::I32;
      break;
    case 64:
      if (extensible && f.sub_format == as::kSubtypePcm) return SampleFormat::I64;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// A limit in 100-ns units as whole frames at the rate.
std::uint32_t frames_of(std::int64_t duration, std::uint32_t rate) {
  if (duration <= 0) return 0;
  constexpr std::uint64_t kUnits = 10'000'000;
  auto d = static_cast<std::uint64_t>(duration);
  // Whole seconds and the rest are scaled apart so that long durations still fit into 64 bits:
  // 15,000,000 units at 48,000 give 48,000 plus 5,000,000 × 48,000 / 10,000,000 = 24,000, together
  // 72,000 frames.
  std::uint64_t whole = 0;
  if (__builtin_mul_overflow(d / kUnits, std::uint64_t{rate}, &whole)) return kUnknownBufferMax;
  std::uint64_t frames = whole + d % kUnits * rate / kUnits;
  return frames > kUnknownBufferMax ? kUnknownBufferMax : static_cast<std::uint32_t>(frames);
}

// UTF-8 of a wide string up to its terminating zero; an unpaired surrogate
// becomes U+FFFD.
std::string to_utf8(const std::u16string& wide) {
  std::string out;
  for (std::size_t i = 0; i < wide.size() && wide[i] != 0; ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] < 0xE000) {
      // Joins the pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step skips
      // the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    base::append_utf8(out, c);
  }
  return out;
}

}  // namespace

as::DeviceEnumerator& Host::device_enumerator() {
  // Threads arriving together wait until the first has finished; only that first thread gets its
  // runtime set up here.
  std::call_once(once_, [this] {
    com_initialize_thread(system_);
    auto created = system_->create_device_enumerator();
    if (!created) {
      platform::fatal("could not create the device enumerator: " +
                      system_error_text(created.error()));
    }
    enumerator_ = std::move(*created);
  });
  return *enumerator_;
}

std::optional<AudioDevice> default_device(Host& host, DataFlow flow) {
  auto endpoint = host.device_enumerator().get_default_audio_endpoint(flow, as::Role::Console);
  // Both an error and an empty pointer count as no device.
  if (!endpoint || !*endpoint) return std::nullopt;
  return AudioDevice{host.system(), std::move(*endpoint), std::make_shared<ClientSlot>()};
}

std::expected<DeviceList, AudioError> device_list(Host& host) {
  // Asks for both directions; device_list_next picks out the capture endpoints, so the count may
  // exceed the number of devices handed out.
  auto collection =
      host.device_enumerator().enum_audio_endpoints(DataFlow::All, as::kDeviceStateActive);
  if (!collection)
    return std::unexpected(
        AudioError{AudioErrorKind::Backend, backend_error_text(collection.error())});
  auto count = (*collection)->get_count();
  if (!count)
    return std::unexpected(AudioError{AudioErrorKind::Backend, backend_error_text(count.error())});
  return DeviceList(host.system(), std::move(*collection), *count);
}

std::optional<AudioDevice> device_list_next(DeviceList& list) {
  while (list.index_ < list.count_) {
    // The index moves on before the direction test, so a skipped endpoint is not looked at again:
    // with render, capture, render the first call returns the second entry and the next call none.
    auto item = list.collection_->item(list.index_++);
    if (!item)
      platform::fatal("could not get a device from the endpoint collection: " +
                      system_error_text(item.error()));
    AudioDevice device{list.system_, std::move(*item), std::make_shared<ClientSlot>()};
    if (endpoint_data_flow(device) == DataFlow::Capture) return device;
  }
  return std::nullopt;
}

DataFlow endpoint_data_flow(const AudioDevice& device) {
  auto endpoint = device.endpoint->query_endpoint();
  if (!endpoint) platform::fatal("could not query IMMDevice interface for IMMEndpoint");
  auto flow = endpoint->get_data_flow();
  if (!flow) platform::fatal("could not get endpoint data_flow");
  return *flow;
}

std::expected<std::string, AudioError> device_friendly_name(const AudioDevice& device) {
  auto store = device.endpoint->open_property_store();
  // Failure to open the store ends the program here, while device_enumerator_name answers none for
  // the same failure.
  if (!store) platform::fatal("could not open property store");
  auto value = (*store)->get_value(as::kFriendlyNameKey);
  if (!value) {
    return std::unexpected(AudioError{
        AudioErrorKind::Backend,
        "failed to retrieve name from property store: " + system_error_text(value.error())});
  }
  if (value->type != as::kVariantWideString) {
    return std::unexpected(
        AudioError{AudioErrorKind::Backend,
                   "property store produced invalid data: " + std::to_string(value->type)});
  }
  return to_utf8(value->wide);
}

std::optional<std::string> device_enumerator_name(const AudioDevice& device) {
  auto store = device.endpoint->open_property_store();
  if (!store) return std::nullopt;
  auto value = (*store)->get_value(as::kEnumeratorNameKey);
  if (!value || value->type != as::kVariantWideString) return std::nullopt;
  return to_utf8(value->wide);
}

std::expected<LockedClient, as::HResult> ensure_audio_client(const AudioDevice& device) {
  // The lock moves into the result, so the slot stays locked until the caller drops it. The mutex
  // is not recursive: a thread must drop the first result before it asks for the same slot again.
  // The result points into the slot without owning it, so the slot must outlive it.
  std::unique_lock lock(device.slot->mu);
  if (!device.slot->client) {
    auto client = device.endpoint->activate_audio_client();
    if (!client) return std::unexpected(client.error());
    device.slot->client = std::move(*client);
  }
  return LockedClient{std::move(lock), &device.slot->client};
}

std::expected<DeviceFormat, AudioError> default_format(const AudioDevice& device) {
  com_initialize_thread(device.system);
  auto slot = ensure_audio_client(device);
  if (!slot) return std::unexpected(stream_error_from_hresult("", slot.error()));
  // Valid while `slot` holds the lock, which is until the return; the client stays in the slot for
  // later use.
  as::AudioClient& client = **slot->client;
  auto mix = client.get_mix_format();
  if (!mix) return std::unexpected(stream_error_from_hresult("", mix.error()));
  auto format = sample_format_of(*mix);
  if (!format) return std::unexpected(not_supported());
  // Starts with the widest range, which stays when the client offers no second interface or no
  // limits. With limits, 30,000 units at 48,000 become 144 frames.
  DeviceFormat result{mix->channels, mix->samples_per_sec, 0, kUnknownBufferMax, *format};
  if (auto client2 = client.query_client2()) {
    if (auto limits = client2->get_buffer_size_limits(*mix, true)) {
      result.buffer_min = frames_of(limits->min_duration, mix->samples_per_sec);
      result.buffer_max = frames_of(limits->max_duration, mix->samples_per_sec);
    }
  }
  return result;
}

std::expected<DeviceFormat, AudioError> default_input_config(const AudioDevice& device) {
  if (endpoint_data_flow(device) != DataFlow::Capture) return std::unexpected(not_supported());
  return default_format(device);
}

std::expected<DeviceFormat, AudioError> default_output_config(const AudioDevice& device) {
  if (endpoint_data_flow(device) != DataFlow::Render) return std::unexpected(not_supported());
  return default_format(device);
}

std::optional<as::WaveFormat> config_to_wave_format(std::uint32_t sample_rate,
                                                    std::uint16_t channels, SampleFormat format) {
  as::WaveFormat f;
  switch (format) {
    case SampleFormat::I16:
      f.format_tag = as::kWaveFormatPcm;
      f.sub_format = as::kSubtypePcm;
      break;
    case SampleFormat::U8:
      f.format_tag = as::kWaveFormatPcm;
      f.sub_format = as::kSubtypePcm;
      break;
    case SampleFormat::I32:
    case SampleFormat::I64:
      f.format_tag = as::kWaveFormatExtensible;
      f.cb_size = 22;
      f.sub_format = as::kSubtypePcm;
      break;
    case SampleFormat::F32:
      f.format_tag = as::kWaveFormatExtensible;
      f.cb_size = 22;
      f.sub_format = as::kSubtypeIeeeFloat;
      break;
    default:
      return std::nullopt;
  }
  // Stereo F32 at 48,000: 4 bytes, 32 bits, a block of 8 and 384,000 bytes a second.
  auto bytes = static_cast<std::uint32_t>(sample_size(format));
  f.channels = channels;
  f.samples_per_sec = sample_rate;
  f.bits_per_sample = static_cast<std::uint16_t>(bytes * 8);
  f.block_align = static_cast<std::uint16_t>(channels * bytes);
  f.avg_bytes_per_sec = std::uint32_t{channels} * sample_rate * bytes;  // wraps as 32-bit
  f.valid_bits_per_sample = f.bits_per_sample;
  f.channel_mask = 0;
  return f;
}

std::expected<bool, AudioError> is_format_supported(as::AudioClient& client,
                                                    const as::WaveFormat& format) {
  // A closest match is never used; it goes with the answer.
  auto answer = client.is_format_supported(as::ShareMode::Shared, format);
  if (answer.result == as::kDeviceInvalidated) {
    return std::unexpected(AudioError{AudioErrorKind::DeviceNotAvailable, {}});
  }
  // kFalse is a success code that says the exact format was not accepted, so it needs its own
  // test; other failures count as an unsupported format.
  return !as::failed(answer.result) && answer.result != as::kFalse;
}

}  // namespace palvorin::sonvek::wasapi
