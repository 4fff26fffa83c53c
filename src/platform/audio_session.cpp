/*
 * Builds the 32-bit float format description and turns result codes into readable messages. The
 * two functions are independent and keep no state; messages come from a fixed table first, then
 * from the system's errno texts.
 */
#include "platform/audio_session.hpp"

#include <cstring>

namespace palvorin::platform::audio_session {

WaveFormat float_mix_format(std::uint32_t rate, std::uint16_t channels) {
  WaveFormat f;
  f.format_tag = kWaveFormatExtensible;
  f.channels = channels;
  f.samples_per_sec = rate;
  // One frame is 4 bytes per channel. Stereo at 48000 Hz gives 8 bytes, and from that 384000 bytes
  // per second below, so this must be set first.
  f.block_align = static_cast<std::uint16_t>(channels * 4);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = 32;
  // The size of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format.
  f.cb_size = 22;
  f.valid_bits_per_sample = 32;
  // The tag says only "extensible"; this is what tells float samples from 32-bit integers.
  f.sub_format = kSubtypeIeeeFloat;
  return f;
}

std::optional<std::string> result_message(HResult hr) {
  // The named codes must be matched before the errno branch: kInvalidArg also starts with 0x8007
  // and would be read as errno 87.
  switch (hr) {
    case kFail:
      return "Unspecified error";
    case kNoInterface:
      return "No such interface supported";
    case kPointer:
      return "Invalid pointer";
    case kInvalidArg:
      return "The parameter is incorrect";
    case kOutOfMemory:
      return "Not enough memory resources are available to complete this operation";
    case kNotFound:
      return "Element not found";
    case kTimeout:
      return "This operation returned because the timeout period expired";
    case kChangedMode:
      return "Cannot change thread mode after it is set";
    case kNotInitialized:
      return "The audio stream has not been successfully initialized";
    case kAlreadyInitialized:
      return "The audio stream has already been initialized";
    case kWrongEndpointType:
      return "The audio endpoint device is of the wrong type";
    case kDeviceInvalidated:
      return "The audio endpoint device has been unplugged, or the audio hardware or "
             "associated hardware resources have been reconfigured, disabled, removed, or "
             "otherwise made unavailable for use";
    case kNotStopped:
      return "The audio stream was not stopped at the time of the call";
    case kBufferTooLarge:
      return "The requested buffer is too large";
    case kOutOfOrder:
      return "A resource associated with the buffer was used out of order";
    case kUnsupportedFormat:
      return "The requested audio format is not supported";
    case kInvalidSize:
      return "The buffer size is not valid";
    case kServiceNotRunning:
      return "The audio service is not running";
    case kEventHandleNotSet:
      return "The audio stream is event driven but no event handle was set";
    default:
      break;
  }
  auto bits = static_cast<std::uint32_t>(hr);
  // The reverse of from_errno: 0x80070002 yields errno 2, "No such file or directory". The success
  // codes do not match and end with no message.
  if ((bits & 0xFFFF0000u) == 0x80070000u) {
    // strerror_r in its GNU form may return a static text instead of filling buf.
    char buf[256];
    const char* text = strerror_r(static_cast<int>(bits & 0xFFFFu), buf, sizeof buf);
    // The system's filler for unknown numbers counts as no message. The text is copied because it
    // may lie in `buf`, which ends with this block.
    if (text != nullptr && std::strncmp(text, "Unknown error", 13) != 0) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace palvorin::platform::audio_session
