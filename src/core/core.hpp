// The one shared state of the desktop application, built once at start and
// reached by every command, task and worker thread by reference.
//
// Lock rules: each of `app_state`, `tray` and `processing` (and the separately
// locked process-wide values in `Shared`) is taken, used and released before
// another is taken; none is held across a suspension of a task or a call to
// the service, the disk or another thread — copy out, then act.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture.hpp"
#include "audio/ducking.hpp"
#include "core/calendar_cache.hpp"
#include "core/held_back.hpp"
#include "core/hotkey_worker.hpp"
#include "platform/desktop.hpp"
#include "platform/hotkeys.hpp"
#include "platform/output_volume.hpp"
#include "platform/tray.hpp"
#include "records/settings.hpp"
#include "records/share_setting.hpp"
#include "service/api.hpp"
#include "service/notifier.hpp"
#include "sonvek/host/wasapi/device.hpp"
#include "store/clock.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace palvorin::core {

// A value behind its own lock. `with` runs a short function under the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  T copy() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

// One lock per meeting around every read-modify-write of its share.json, so
// that the share commands, the worker's automatic share, the key expiry and
// the delivery never write over each other's changes. Held only for the
// file's read and write, never across a request.
class ShareLocks {
 public:
  std::unique_lock<std::mutex> lock(const std::string& meeting_id) {
    std::mutex* mu = nullptr;
    {
      std::lock_guard guard(mu_);
      mu = &locks_[meeting_id];  // map nodes never move
    }
    return std::unique_lock(*mu);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::mutex> locks_;
};

enum class DictationPhase { Idle = 0, Recording = 1, Finishing = 2 };
enum class HotkeyPhase { Idle = 0, Held = 1, HandsFree = 2 };

struct ActiveRecording {
  std::filesystem::path folder;
  std::shared_ptr<audio::CaptureHandle> capture;
};

struct RunningMeeting {
  ActiveRecording recording;
  std::uint64_t started_at = 0;
};

// What a meeting button showed when it was pressed. Buttons of the tray and
// the page may lag the state by a moment; a wish that no longer fits it does
// nothing, so two buttons pressed together never undo each other.
enum class MeetingIntent { Start, End };

struct KeptOriginal {
  std::uint64_t dictation_no = 0;
  std::string transcript;
};

// The fields under Core's main lock.
struct AppState {
  records::Settings current_settings;
  std::optional<ActiveRecording> running_dictation;
  std::optional<RunningMeeting> running_meeting;
  std::optional<KeptOriginal> kept_original;
  // The process in front when the last dictation started, and whether that
  // was another application than this one.
  std::optional<std::uint32_t> front_pid;
  bool started_in_other_app = false;
  std::chrono::steady_clock::time_point press_instant;
  std::string field_kind = "other";
  std::optional<std::thread> context_thread;
  std::uint64_t dictation_number = 0;
  std::optional<platform::Shortcut> dictation_hotkey;
  // The review page the service announced with the account's features.
  std::optional<std::string> review_page;
  bool formulate = false;
  bool hotkey_paused = false;
  bool call_ended = false;
  // A meeting's start is under way: its capture opens outside the lock, and
  // no second meeting or dictation may begin meanwhile.
  bool meeting_starting = false;
  DictationPhase dictation_phase = DictationPhase::Idle;
  HotkeyPhase hotkey_phase = HotkeyPhase::Idle;
};

// The tray icon with its menu as set-up stored it, and what the menu was
// last brought in line with. Calls to `tray` are made after the lock is
// released (copy the handle out): they wait for the main thread.
struct TrayMenu {
  std::shared_ptr<platform::Tray> tray;
  // 1: the three meeting items stand in place of "meeting"; 2: they do not.
  std::uint8_t meeting_items = 2;
  // The running meeting's pause when the items were last labelled: 0
  // running, 1 paused, 2 no meeting.
  std::uint8_t last_paused = 2;
  bool recording_picture = false;
};

// What the recording bar shares between its users, each value with its own
// guard.
struct BarValues {
  // The parts of the bar window that take clicks: [x, y, width, height] in
  // the bar page's CSS pixels. Written by the page, read by the
  // click-through check; emptied whenever the bar shows no buttons.
  Locked<std::vector<std::array<double, 4>>> button_rects;
  // When the pending call offer was shown (ms since 1970); 0: none pending.
  std::atomic<std::uint64_t> offer_shown_at{0};
  // Grows with every push and every hide, so a notice's timer can tell
  // whether its notice is still the last thing shown.
  std::atomic<std::uint64_t> generation{0};
};

// Process-wide values that live outside the main lock, each behind its own
// lock. They exist before Core (start-up repairs the volume first) and are
// reached through it afterwards.
struct Shared {
  audio::DuckingState ducking;
  // The computer's outputs that ducking lowers; tests put a fake in place.
  std::shared_ptr<platform::OutputVolume> output_volume = platform::system_output_volume();
  // The sound server's devices as the device layer sees them, for the whole
  // run; tests put scripted devices in place.
  std::shared_ptr<sonvek::wasapi::Host> audio_host =
      std::make_shared<sonvek::wasapi::Host>(platform::audio_session::pulse_audio_system());
  Locked<std::string> selected_mic;                   // "" is the automatic choice
  Locked<std::optional<std::string>> hotkey_problem;  // shown by the main window
};

// What the last account read said about the user's team's sharing rule, and
// when it was read (ms since 1970).
struct TeamShareCache {
  std::uint64_t fetched_at = 0;
  std::optional<records::Setting> setting;
};

// The services of the desktop and of time that Core's users reach through
// it; tests give fakes and a manual clock.
struct CoreServices {
  platform::Hotkeys& hotkeys;
  platform::Desktop& desktop;
  const store::Clock& clock;
  store::Sleeper& sleeper;
};

class Core {
 public:
  // `make_api` builds the service client in place (it is neither copied nor
  // moved).
  template <class MakeApi>
  Core(Shared& shared, CoreServices services, store::SecretEntry install, MakeApi&& make_api,
       records::Settings settings)
      : shared(shared),
        hotkeys(services.hotkeys),
        desktop(services.desktop),
        clock(services.clock),
        sleeper(services.sleeper),
        install_entry(std::move(install)),
        api(make_api()),
        work_notify(std::make_shared<service::Notifier>()) {
    app_state.with([&](AppState& s) {
      s.current_settings = std::move(settings);
      s.press_instant = clock.monotonic();
    });
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Shared& shared;
  platform::Hotkeys& hotkeys;
  platform::Desktop& desktop;
  const store::Clock& clock;
  store::Sleeper& sleeper;
  store::SecretEntry install_entry;
  service::ApiClient api;
  std::shared_ptr<service::Notifier> work_notify;
  Locked<AppState> app_state;
  Locked<std::optional<TrayMenu>> tray;
  Locked<std::set<std::string>> processing;
  ShareLocks share_locks;
  BarValues bar;
  // The protocol template of the user's team as last taken from the account.
  Locked<std::optional<std::string>> team_meeting_template;
  // None until the first account read.
  Locked<std::optional<TeamShareCache>> team_share_cache;
  // An account read for the team's rule, started by a reader that found the
  // rule stale, is under way; readers meanwhile start no second one.
  std::atomic<bool> team_refresh_running{false};
  // The linked calendar's events and access token.
  Locked<CalendarCache> calendar;
  // The retry schedules of recordings whose meta.json could not be written.
  HeldBack held_back;
  // Runs the work of the shortcuts, one job after another. Declared last so
  // that it ends before anything its jobs reach.
  HotkeyWorker hotkey_worker;
};

// Adds the recording to the set being processed; false when it was there.
bool mark_processing(Core& core, const std::string& id);
void unmark_processing(Core& core, const std::string& id);
// Whether a meeting recording runs.
bool meeting_running(Core& core);
// Whether a dictation is recorded or its result still handled, or a meeting
// records or is being started: the times nothing may quit into an update or
// restart.
bool is_busy(Core& core);

// The save path's view of Core: each member takes its one lock.
class CoreSettingsHost final : public store::SettingsHost {
 public:
  explicit CoreSettingsHost(Core& core) : core_(core) {}
  std::string current_hotkey() override;
  void replace_settings(records::Settings settings) override;
  std::optional<platform::Shortcut> take_dictation_hotkey() override;
  void put_dictation_hotkey(platform::Shortcut shortcut) override;
  void clear_hotkey_problem() override;
  void set_tray_dictation_label(std::string text) override;
  void set_selected_mic(std::string name) override;

 private:
  Core& core_;
};

}  // namespace palvorin::core
