// The life of one dictation, from the press that starts it to the moment its
// recording is handed to the result handling or thrown away: the folder and
// its meta.json, the capture, the context collector, the cues, the lowered
// output, the bar and the tray, and a watch that ends it at its limits.
//
// Every step decides under Core's main lock and acts on windows, shortcuts,
// sound and threads after releasing it; the state tests at the top of stop
// and cancel make a second caller harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>

#include "audio/cues.hpp"
#include "core/core.hpp"
#include "dictation/bar.hpp"
#include "dictation/hotkey.hpp"

namespace palvorin::dictation {

inline constexpr std::string_view kMeetingRefusalText = "Während des Meetings geht kein Diktat";
inline constexpr std::string_view kNoSpaceText = "Kein Speicherplatz für die Aufnahme.";
// A dictation ends by itself after this much recorded time...
inline constexpr double kMaxDictationSeconds = 890.0;
// ...or after a pause this long.
inline constexpr std::uint64_t kMaxPauseMillis = 300'000;

using Cue = std::span<const audio::CueNote>;

// A finished dictation, as the result handling takes it over.
struct FinishedDictation {
  core::ActiveRecording recording;
  std::optional<std::thread> context_thread;
  bool formulate = false;
  std::string field_kind;
  std::optional<std::string> tone;
  std::uint64_t number = 0;
  bool ended_by_pause = false;
};

// What a dictation starts beyond Core and the bar.
class DictationPeers {
 public:
  virtual ~DictationPeers() = default;
  // Starts the microphone capture into `folder`; the capture's own text on
  // failure.
  virtual std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const std::filesystem::path& folder) = 0;
  // The process that owns the window in front, if any.
  virtual std::optional<std::uint32_t> foreground_process_id() = 0;
  // Starts the context collector of dictation `number`; called under the
  // main lock, and the collector takes it itself only later.
  virtual std::thread collect_context(std::string tone, std::uint64_t number) = 0;
  virtual std::optional<std::string> default_tone(std::string_view setting,
                                                  std::string_view field_kind) = 0;
  virtual void play_cue(Cue cue) = 0;
  // Lowers the output 300 ms later when dictation `number` still records.
  virtual void start_ducking(std::uint64_t number) = 0;
  // On a thread of its own: puts the output volume back, then plays `cue`.
  virtual void restore_and_cue(Cue cue) = 0;
  // On a detached thread: stops the capture and deletes the folder.
  virtual void stop_and_delete(core::ActiveRecording recording) = 0;
  // Starts the result handling; nobody waits for it.
  virtual void finish_dictation(FinishedDictation dictation) = 0;
};

// The watch's memory between two checks.
struct DictationWatch {
  std::uint64_t number = 0;
  std::optional<std::uint64_t> pause_since{};  // ms since 1970
  std::optional<std::tuple<std::optional<std::string>, bool, bool>> last{};
};

class DictationRun final : public DictationJobs {
 public:
  DictationRun(BarApp& bar, DictationPeers& peers, std::filesystem::path recordings)
      : bar_(bar), peers_(peers), recordings_(std::move(recordings)) {}

  void hotkey_dictation(core::Core& core) override;
  void stop_dictation(core::Core& /*core*/) override { finish_dictation_recording(false); }
  void cancel_dictation(core::Core& core) override;
  void use_original(core::Core& core) override;

  void finish_dictation_recording(bool ended_by_pause);
  void cancel_dictation() { cancel_dictation(bar_.core); }
  // One check of the watch; false once the watch ends.
  bool watch_once(DictationWatch& watch);

 private:
  void start_watch(std::uint64_t number);
  // Grabs Escape only while dictation `number` records and is not paused.
  void hold_escape(std::uint64_t number);
  bool records_unpaused(std::uint64_t number);

  BarApp& bar_;
  DictationPeers& peers_;
  std::filesystem::path recordings_;
};

// The bar text while a finished dictation is being made into text.
std::string working_text(bool formulate, const std::optional<std::string>& kind_label);

}  // namespace palvorin::dictation
