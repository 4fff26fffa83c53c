// A running capture: `start_capture` opens the sources of a recording folder
// and starts its recording thread, which four times a second takes the
// collected audio, keeps the sources healthy (a silent or vanished
// microphone, a changed choice or default output, a sleep of the computer),
// writes the segments and publishes a live status. `stop_capture` ends it and
// gives the result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_source.hpp"
#include "audio/meeting_mix.hpp"
#include "audio/resample.hpp"
#include "audio/segments.hpp"
#include "platform/keep_awake.hpp"
#include "store/clock.hpp"

namespace palvorin::audio {

namespace fs = std::filesystem;

struct CaptureStatus {
  std::optional<std::string> warning;  // none while paused
  std::optional<std::string> error;    // why writing stopped; never cleared
  double seconds = 0;
  std::uint32_t segments = 0;
  bool paused = false;
  bool paused_by_sleep = false;
  bool computer_sound_missing = false;
  bool operator==(const CaptureStatus&) const = default;
};

struct CaptureResult {
  double seconds = 0;
  double voiced_seconds = 0;
  float peak = 0;
};

// Set once to end a capture; a wait on it ends as soon as it is set.
class StopFlag {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  // Waits up to `d` or until set; whether it is set.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Everything outside the capture that its threads use. Threads of a capture
// share this record, so it lives as long as the last of them.
struct CaptureServices {
  SourceOpener open_mic;
  SourceOpener open_loopback;
  // The microphone's name that should be open now; none when none is chosen.
  std::function<std::optional<std::string>()> resolve_mic;
  std::function<std::optional<std::string>()> default_output_name;
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  std::shared_ptr<const store::Clock> clock;      // monotonic readings
  std::shared_ptr<const store::TickClock> ticks;  // notices sleep
  // The wait between passes; ends early when the stop flag is set.
  std::function<void(StopFlag&, std::chrono::milliseconds)> wait;
  std::shared_ptr<store::Sleeper> sleeper;  // the short wait before a stop
  std::shared_ptr<platform::KeepAwake> keep_awake;
};

// The services on this computer: the sound server's devices, statvfs, the
// boot-time clock and the login manager's inhibitor.
std::shared_ptr<const CaptureServices> system_capture_services(MicDevices devices);

// The result slot of a recording thread; empty when the thread failed.
struct ThreadResult {
  std::mutex mu;
  std::optional<std::expected<CaptureResult, std::string>> value;
};

struct CaptureState {
  SegmentWriter writer;
  std::optional<LevelWriter> level_file;
  std::optional<MeetingMixer> mixer;
  std::optional<HighPass80> high_pass;
  std::optional<CaptureSource> mic_source;  // none after a failed reopen
  std::optional<CaptureSource> computer_source;
  fs::path folder;
  std::shared_ptr<StopFlag> stop_flag;
  std::shared_ptr<std::atomic<bool>> paused_flag;
  std::shared_ptr<std::mutex> status_mu;
  std::shared_ptr<CaptureStatus> status;
  bool is_meeting = false;
  std::shared_ptr<const CaptureServices> services;
};

// What the recording control keeps. Dropping it without stop_capture (at
// exit) sets the stop flag and lets the thread finish on its own.
struct CaptureHandle {
  std::shared_ptr<StopFlag> stop_flag;
  std::shared_ptr<std::atomic<bool>> paused_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> status_mu;
  std::shared_ptr<CaptureStatus> status;
  std::optional<std::thread> thread;
  std::shared_ptr<ThreadResult> result;
  std::shared_ptr<const CaptureServices> services;

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;
  ~CaptureHandle();

  CaptureStatus status_copy() const;
};

std::expected<CaptureHandle, std::string> start_capture(
    const fs::path& folder, bool meeting, std::shared_ptr<const CaptureServices> services);

// The body of a recording thread.
std::expected<CaptureResult, std::string> recording_thread(CaptureState state);

// Writes one chunk (filtered for a dictation, mixed and metered for a
// meeting); the samples written, or none after a failure, which sets the
// status's error.
std::optional<std::vector<float>> write_capture_chunk(CaptureState& state, std::vector<float> mic,
                                                      std::optional<std::vector<float>> computer);

bool device_name_differs(const std::optional<std::string>& open,
                         const std::optional<std::string>& resolved);

std::expected<CaptureResult, std::string> stop_capture(CaptureHandle handle);

// Stops the capture on a thread of its own, ignores the result and deletes
// the recording folder (a cancelled dictation).
void stop_and_delete_thread(fs::path folder, CaptureHandle handle);

}  // namespace palvorin::audio
