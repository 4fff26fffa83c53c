// One audio input of a running recording: the microphone, or for a meeting
// the computer's own sound (a loopback capture of the default output). Each
// source has a stream thread of its own that opens the device, reports once
// and then keeps the stream open until the source is dropped; the device's
// capture thread downmixes every buffer into a sample list that the owner
// drains and resamples to 16 kHz.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mic_choice.hpp"
#include "audio/resample.hpp"
#include "sonvek/traits.hpp"

namespace palvorin::audio {

// Mono samples at the device rate, appended by the capture thread.
struct SampleList {
  std::mutex mu;
  std::vector<float> samples;
};

// What a source shares with its stream thread and callbacks; each part is
// freed with its last holder.
struct SourceShared {
  std::shared_ptr<SampleList> buffer = std::make_shared<SampleList>();
  std::shared_ptr<std::atomic<std::uint32_t>> device_rate =
      std::make_shared<std::atomic<std::uint32_t>>(kTargetRate);
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
};

// The channel on which a stream thread waits until its source is dropped.
struct StopChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool disconnected = false;
  // Returns once the sender is gone.
  void wait();
};

// The sending end: nothing is ever sent, dropping it disconnects.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { disconnect(); }

 private:
  void disconnect();
  std::shared_ptr<StopChannel> channel_;
};

// What an opener gives for a running stream.
struct OpenedStream {
  StopSender stop;
  std::optional<std::string> device_name;  // none when it could not be read
};

// Opens a stream feeding the shared parts; the German text on failure.
using SourceOpener = std::function<std::expected<OpenedStream, std::string>(const SourceShared&)>;

struct CaptureSource {
  StopSender stop;
  Resampler resampler;
  std::optional<std::string> device_name;
  SourceShared shared;

  bool is_dead() const { return shared.dead->load(); }
};

std::expected<CaptureSource, std::string> open_capture_source(const SourceOpener& opener);

// The device picker of a stream thread.
using DevicePicker = std::function<std::optional<sonvek::wasapi::AudioDevice>()>;

// The microphone that find_input_device chooses.
std::expected<OpenedStream, std::string> open_mic_stream(const MicDevices& devices,
                                                         const SourceShared& shared);
// The computer's sound: the default output device, captured by loopback.
std::expected<OpenedStream, std::string> open_loopback_stream(
    const std::shared_ptr<sonvek::wasapi::Host>& host, const SourceShared& shared);
// The two as openers.
SourceOpener mic_opener(MicDevices devices);
SourceOpener loopback_opener(std::shared_ptr<sonvek::wasapi::Host> host);

// Starts a detached stream thread and blocks until it reports.
std::expected<OpenedStream, std::string> spawn_stream_thread(const SourceShared& shared,
                                                             DevicePicker picker, bool loopback);

// The default output device's friendly name, or none.
std::optional<std::string> default_output_name(sonvek::wasapi::Host& host);

// Appends the mono average of every frame of `buffer` (a last, shorter frame
// included) to the list; 0 channels count as 1. The buffer must be of
// `format`, one of F32, I32, I16 and U16.
void downmix_into(SampleList& list, std::uint16_t channels, sonvek::SampleFormat format,
                  const sonvek::SampleBuffer& buffer);

// The samples collected since the last drain, at 16 kHz; none when nothing
// came (the resampler is then left alone).
std::optional<std::vector<float>> drain_source(CaptureSource& source);

// The failure texts; those that name the microphone's fault go through the
// Swiss spelling.
inline constexpr std::string_view kNoMicrophone = "Kein Mikrofon gefunden.";
inline constexpr std::string_view kUnknownFormat =
    "Dieses Mikrofon-Format kennt Orlenta noch nicht.";
std::string mic_open_failed_text();   // "Mikrofon ließ sich nicht öffnen."
std::string mic_start_failed_text();  // "Mikrofon ließ sich nicht starten."

}  // namespace palvorin::audio
