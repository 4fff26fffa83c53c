// A meeting recording from start to end: the microphone together with the
// computer's own sound, written into a recording folder with the meeting's
// metadata, its calendar event and the markers "ended" and "stopped"; its
// state on the recording bar; a watch that checks the running meeting once a
// second; and its end by the user, by a failed capture or by a discard.
//
// The queue takes the folder over: "ended" tells it the recording is
// complete. Starting blocks for the sound server's round trips, so callers
// run it off the main thread.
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
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "audio/capture.hpp"
#include "audio/cues.hpp"
#include "core/core.hpp"
#include "dictation/bar.hpp"
#include "meetings/calendar_events.hpp"
#include "records/meta.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

inline constexpr std::string_view kDictationRunsText = "Erst das laufende Diktat beenden.";
inline constexpr std::string_view kNoRoomText = "Kein Speicherplatz für die Aufnahme.";
inline constexpr std::string_view kMeetingSavedText =
    "Meeting gespeichert. Das Protokoll kommt gleich.";
inline constexpr std::string_view kMeetingDiscardedText = "Meeting verworfen";
inline constexpr std::string_view kMeetingRunsLabel = "Meeting läuft";
inline constexpr std::string_view kCallOverLabel = "Call vorbei? Dann hier beenden";
inline constexpr std::string_view kComputerSoundMissingLabel = "Ton vom Computer fehlt";

// The files of subsystem 7 in a recording folder.
inline constexpr std::string_view kEventFile = "event.json";
inline constexpr std::string_view kEndedMarker = "ended";
inline constexpr std::string_view kStoppedMarker = "stopped";

// How long a late event lookup may take; how often and how long a discard
// waits for the queue to let go of the recording.
inline constexpr std::chrono::milliseconds kEventLookupLimit{20000};
inline constexpr std::chrono::milliseconds kWatchTick{1000};
inline constexpr std::chrono::milliseconds kDiscardRetry{200};
// How long the end of the program waits for a meeting that is being started
// or saved.
inline constexpr std::chrono::milliseconds kExitWaitsForMeeting{2000};
// How often the end of a meeting is tried again when its files cannot be
// written (a full disk).
inline constexpr std::chrono::milliseconds kEndRetry{2000};
inline constexpr int kDiscardTries = 600;
// The watch wakes the worker every this many ticks.
inline constexpr std::uint64_t kWakeWorkerEvery = 5;

// What a meeting run reaches beyond Core and the bar.
class MeetingPeers {
 public:
  virtual ~MeetingPeers() = default;
  // Opens microphone and computer sound into `folder`, mixed, with levels.
  virtual std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const std::filesystem::path& folder) = 0;
  // Stops the capture and waits for its thread; called on the pool for
  // blocking work. Its outcome is of no interest to the run.
  virtual void stop_capture(std::shared_ptr<audio::CaptureHandle> capture) = 0;
  virtual void play_cue(std::span<const audio::CueNote> notes) = 0;
  // Brings the main window to the front on its meetings tab.
  virtual void open_meetings_tab() = 0;
  // The event "changed" to the main window.
  virtual void changed() = 0;
};

// Waits the given time; tests put a shorter wait in place.
using Wait = std::function<service::Task<void>(std::chrono::milliseconds)>;
service::Task<void> wait_on_timer(std::chrono::milliseconds duration);

struct MeetingServices {
  asio::any_io_executor blocking;  // capture stops
  CalendarLookup lookup;           // empty: no calendar lookups
  Wait wait = wait_on_timer;
};

// The meeting's language: the language setting up to its first "-".
std::string meeting_language(std::string_view setting);

// The meta.json a meeting starts with.
records::Meta new_meeting_meta(const std::string& id, std::uint64_t started_at,
                               const records::Settings& settings, std::string node,
                               std::optional<std::string> team_template,
                               std::optional<records::Event> event);

// The bar's label for a running meeting: pause, then the capture's warning,
// then a call that seems over, then missing computer sound.
std::string meeting_label(const audio::CaptureStatus& status, bool paused, bool call_ended);

// What the watch of one run keeps between its ticks.
struct MeetingWatch {
  std::uint64_t started_at = 0;
  std::filesystem::path folder{};
  std::uint64_t tick = 0;
  std::optional<dictation::OverlayState> last_pushed{};  // with startedAt 0
};

class MeetingRun {
 public:
  // `bar.timers` runs the run's tasks; `recordings` is the recordings folder.
  MeetingRun(dictation::BarApp& bar, MeetingPeers& peers, std::filesystem::path recordings,
             MeetingServices services);
  MeetingRun(const MeetingRun&) = delete;
  MeetingRun& operator=(const MeetingRun&) = delete;

  // Starts a meeting (nothing while one runs or is being started) or ends
  // the running one (nothing when none runs).
  std::expected<void, std::string> act(core::MeetingIntent intent);
  // Does nothing, successfully, while a meeting runs or is being started,
  // and once the program's end has begun.
  std::expected<void, std::string> start();
  // Without a reason the user ended the meeting; with one its capture failed.
  // Once the program's end has begun, that end ends the meeting instead.
  void stop(std::optional<std::string> reason);
  void discard();
  // The program is ending: waits for a meeting being started or saved, then
  // ends the running one as `stop` does (its audio kept, "ended" written)
  // but here and now, without cue or notice. Returns once it is written.
  // From its call on, starts and ends do nothing.
  void end_before_exit();
  // Whether the program's end has begun.
  bool ending() const { return ending_.load(); }
  // The running meeting's bar state; none when no meeting runs.
  std::optional<dictation::OverlayState> bar_state();

  // One tick of a run's watch; false once the watch is to end.
  bool watch_once(MeetingWatch& watch);

 private:
  std::expected<void, std::string> start_in_folder(std::uint64_t started_at,
                                                   const records::Settings& settings);
  void spawn(service::Task<void> task);
  service::Task<void> write_meeting_event(std::filesystem::path folder, std::uint64_t started_at);
  service::Task<void> finish_meeting_task(std::uint64_t started_at, std::filesystem::path folder);
  service::Task<void> stop_capture(std::shared_ptr<audio::CaptureHandle> capture);
  service::Task<void> meeting_saved_task(core::ActiveRecording meeting,
                                         std::optional<std::string> unwritten_stop);
  service::Task<void> meeting_discarded_task(core::ActiveRecording meeting);
  std::optional<core::ActiveRecording> take_meeting();
  // False, counting nothing, once the program's end has begun.
  bool begin_underway();
  void end_underway();

  dictation::BarApp& bar_;
  core::Core& core_;
  MeetingPeers& peers_;
  std::filesystem::path recordings_;
  MeetingServices services_;
  // Starts and saves under way, which the end of the program waits for.
  std::mutex underway_mu_;
  std::condition_variable underway_done_;
  int underway_ = 0;
  // Set under `underway_mu_`; read also where a start installs its meeting.
  std::atomic<bool> ending_{false};
};

}  // namespace palvorin::meetings
