/*
 * Joins dictation, meetings, call detection and the sync worker to one desktop through Wiring,
 * which owns them and is also the object they call back into. A dictation's context travels by
 * number: collect_context files a slot and starts a thread that fills it, and finish_dictation
 * takes the slot out and gives it, with thread and capture, to a ResultSide that lives as long as
 * the result coroutine. Cancelled dictations leave their slot behind until the next one starts.
 * Meetings go through MeetingSide instead. attach_app has to run before the tray menu or the
 * meetings tab can work, because the program object is made later than this one.
 */
#include "app/live_dictation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "account/account.hpp"
#include "account/calendar_lookup.hpp"
#include "account/features.hpp"
#include "app/commands.hpp"
#include "app/meeting_commands.hpp"
#include "archive/protocol_seal.hpp"
#include "archive/upload.hpp"
#include "audio/capture.hpp"
#include "dictation/context.hpp"
#include "dictation/context_collector.hpp"
#include "dictation/context_rules.hpp"
#include "dictation/cues.hpp"
#include "dictation/dictation_result.hpp"
#include "dictation/ducking.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/paste.hpp"
#include "meetings/call_detection.hpp"
#include "platform/mic_usage.hpp"
#include "shell/main_window.hpp"
#include "shell/pages.hpp"
#include "shell/tray_menu.hpp"
#include "shell/windows.hpp"

namespace palvorin::app {

namespace {

// Where a context collector leaves its result for the result handling, and
// the clipboard read ahead of the dictation's paste.
struct ContextSlot {
  // Guards `context` only; `earlier` is set at construction and the pointer is not replaced
  // afterwards.
  std::mutex mu;
  // Empty until the collector thread has stored its result.
  std::optional<records::ContextFile> context;
  // Shared rather than held by value, because a clipboard read posted to the pool may still be
  // running when the slot is released.
  std::shared_ptr<dictation::EarlierClipboard> earlier =
      std::make_shared<dictation::EarlierClipboard>();
};

// Reads the clipboard on the pool for blocking work; nobody waits for it
// but the paste, which asks `earlier` itself.
void read_ahead(core::Core& core, std::shared_ptr<dictation::EarlierClipboard> earlier) {
  // The job owns a share of `earlier` but only refers to `core`, so `core` has to outlive the
  // blocking pool's work.
  asio::post(core.api.blocking(),
             [&core, earlier = std::move(earlier)] { earlier->read(core.desktop); });
}

void emit_changed(platform::Shell& shell) {
  (void)shell::emit_event(shell, shell::kMainWindow, "changed", "null");
}

// The callback refers to the shell directly and not to `bar`, so it does not depend on the BarApp
// object passed in here.
account::AccountApp account_app_of(dictation::BarApp& bar) {
  return {bar.core, bar.timers, [&shell = bar.shell] { emit_changed(shell); }};
}

// One finished dictation's side of the desktop: its capture and collector,
// the clipboard and keyboard, the bar and the main window.
class ResultSide final : public dictation::ResultPeers {
 public:
  // `collector` and `slot` may both be empty, for a dictation that collected no context; the
  // methods below check for that.
  ResultSide(dictation::BarApp& bar, core::ActiveRecording recording,
             std::optional<std::thread> collector, std::shared_ptr<ContextSlot> slot)
      : bar_(bar),
        recording_(std::move(recording)),
        collector_(std::move(collector)),
        slot_(std::move(slot)) {}
  ResultSide(const ResultSide&) = delete;
  ResultSide& operator=(const ResultSide&) = delete;
  ~ResultSide() override {
    // Destroying a std::thread that is still joinable calls std::terminate. If the result handling
    // ended without join_context, the collector is let go and finishes alone; it holds its own
    // share of the slot.
    if (collector_ && collector_->joinable()) collector_->detach();
  }

  std::expected<dictation::CaptureSummary, std::string> stop_capture() override {
    if (!recording_.capture) return std::unexpected(std::string("Aufnahme abgebrochen."));
    // The handle is moved out of the shared pointer and the pointer then dropped, so a second call
    // takes the "Aufnahme abgebrochen." path instead of stopping a moved-from handle.
    auto result = audio::stop_capture(std::move(*recording_.capture));
    recording_.capture.reset();
    if (!result) return std::unexpected(result.error());
    return dictation::CaptureSummary{result->seconds, result->voiced_seconds, result->peak};
  }
  // Blocks until the collector is done, then returns a copy of what it stored. This works once:
  // after the join the thread is no longer joinable, so a second call gives nullopt, just like a
  // dictation without a collector.
  std::optional<records::ContextFile> join_context() override {
    if (!collector_ || !collector_->joinable()) return std::nullopt;
    // The join comes before the lock. The collector needs the same mutex to store its context, so
    // joining while holding it would deadlock.
    collector_->join();
    if (!slot_) return std::nullopt;
    std::lock_guard lock(slot_->mu);
    return slot_->context;
  }
  std::expected<dictation::Pasted, std::string> paste(
      const dictation::PasteRequest& request) override {
    // The slot keeps the clipboard reader alive during this call; without a slot, paste_step gets
    // a null pointer and no clipboard read ahead.
    return dictation::paste_step(bar_.core.desktop, bar_.core.sleeper, request,
                                 slot_ ? slot_->earlier.get() : nullptr);
  }
  void read_earlier_clipboard() override {
    if (slot_) read_ahead(bar_.core, slot_->earlier);
  }
  void show_notice(std::string_view kind, std::string text, std::uint64_t no) override {
    dictation::show_notice(bar_, kind, text, no);
  }
  void play_abort_cue() override { (void)dictation::play_cue(bar_.core, audio::abort_cue); }
  void refresh_features() override { account::spawn_refresh_features(account_app_of(bar_)); }
  void keep_original(std::uint64_t no, std::string original) override {
    dictation::keep_original(bar_.core, no, std::move(original));
  }
  void hide_bar() override { dictation::refresh_overlay_window(bar_); }
  void changed() override { emit_changed(bar_.shell); }

 private:
  dictation::BarApp& bar_;
  core::ActiveRecording recording_;
  std::optional<std::thread> collector_;
  std::shared_ptr<ContextSlot> slot_;
};

// The meeting run's side of the desktop: the capture of microphone and
// computer sound, the cues and the main window.
class MeetingSide final : public meetings::MeetingPeers {
 public:
  // `app` is a reference to the pointer held by Wiring, not a copy of it. It is null at
  // construction, and the reference is what lets this object see the value attach_app sets later.
  MeetingSide(dictation::BarApp& bar, std::shared_ptr<const audio::CaptureServices> capture,
              shell::DesktopApp* const& app)
      : bar_(bar), capture_(std::move(capture)), app_(app) {}

  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const std::filesystem::path& folder) override {
    // The `true` is what sets a meeting's capture apart from a dictation's: Wiring::start_capture
    // makes the same call with `false`, on the same capture services.
    auto handle = audio::start_capture(folder, true, capture_);
    if (!handle) return std::unexpected(handle.error());
    return std::make_shared<audio::CaptureHandle>(std::move(*handle));
  }
  void stop_capture(std::shared_ptr<audio::CaptureHandle> capture) override {
    // The handle is emptied for everyone who shares the pointer, and the outcome of the stop is
    // dropped.
    if (capture) (void)audio::stop_capture(std::move(*capture));
  }
  void play_cue(std::span<const audio::CueNote> notes) override {
    (void)dictation::play_cue(bar_.core, notes);
  }
  void open_meetings_tab() override {
    // Before attach_app has run there is no window to open, and the call does nothing.
    if (app_) shell::open_main_window(*app_, "meetings");
  }
  void changed() override { emit_changed(bar_.shell); }

 private:
  dictation::BarApp& bar_;
  std::shared_ptr<const audio::CaptureServices> capture_;
  shell::DesktopApp* const& app_;  // the program, once it exists
};

}  // namespace

// Owns the parts of live dictation and answers their callbacks: one object serves as the bar's
// peers, the dictation run's peers and the worker's outlets. The parts keep references to it and
// to each other, so it must neither move nor go away while they or their threads run.
struct LiveDictation::Wiring final : dictation::BarPeers,
                                     dictation::DictationPeers,
                                     meetings::WorkerOutlets {
  // Members are built in the order they are declared below, whatever this list says. `data_dir`
  // has to come first, since `data` is moved into it and the recordings folders are derived from
  // it. `bar` and `run` receive `*this` while `overlay`, `meeting` and `calls` do not exist yet,
  // so nothing may call back into this object during construction.
  Wiring(core::Core& core, platform::Shell& shell, const platform::KeyLayout& layout,
         service::Runtime& runtime, std::filesystem::path data)
      : data_dir(std::move(data)),
        capture_services(audio::system_capture_services(audio::MicDevices{
            core.shared.audio_host, [&core] { return core.shared.selected_mic.copy(); }})),
        bar(dictation::BarApp{core, shell, layout, *this, runtime.executor()}),
        run(bar, *this, data_dir / "recordings"),
        overlay(bar),
        meeting_side(bar, capture_services, app),
        meeting(bar, meeting_side, data_dir / "recordings",
                meetings::MeetingServices{runtime.blocking_executor(), calendar_lookup()}),
        calls(bar, meetings::CallServices{[mics = std::make_shared<platform::MicListing>()] {
                                            return meetings::find_mic_app(mics->streams());
                                          },
                                          runtime.blocking_executor(), calendar_lookup(),
                                          boot_clock, core.sleeper}),
        blocking(runtime.blocking_executor()) {}

  // The lookup captures only `this` and reads `bar` and `calendar` when it is called, which lets
  // the constructor hand it to `meeting` and `calls`. It must not be called after this object is
  // gone.
  meetings::CalendarLookup calendar_lookup() {
    return [this](std::chrono::milliseconds limit, std::uint64_t now) {
      return account::calendar_events(limit, bar.core.api, bar.core, now, calendar);
    };
  }

  // The bar's peers.
  dictation::CaptureView capture_view(const core::ActiveRecording& recording) override {
    // A recording without a capture shows as a default view. The pause flag is read apart from the
    // status copy, so the two can stem from slightly different moments.
    if (!recording.capture) return {};
    const auto status = recording.capture->status_copy();
    return dictation::CaptureView{status.warning, status.error, status.seconds,
                                  status.paused_by_sleep, recording.capture->paused_flag->load()};
  }
  void set_capture_paused(const core::ActiveRecording& recording, bool paused) override {
    // Only the shared flag changes here; the capture itself keeps its handle and stays open.
    if (recording.capture) recording.capture->paused_flag->store(paused);
  }
  std::optional<std::string> field_kind_label(std::string_view kind) override {
    return dictation::context_kind_label(kind);
  }
  void finish_dictation_recording(bool ended_by_pause) override {
    run.finish_dictation_recording(ended_by_pause);
  }
  void cancel_dictation() override { run.cancel_dictation(); }
  void restore_output_volume() override { dictation::restore_output_volume(bar.core); }
  void duck_output_volume() override { dictation::duck_if_recording(bar.core, false, 0); }
  std::optional<dictation::OverlayState> meeting_bar_state() override {
    return meeting.bar_state();
  }
  void stop_meeting_recording() override { meeting.stop(std::nullopt); }
  void discard_meeting_recording() override { meeting.discard(); }
  std::expected<void, std::string> start_meeting_recording() override { return meeting.start(); }
  void copy_recording_notice() override {
    (void)dictation::set_clipboard_text(bar.core.desktop,
                                        std::string(recording_notice_body(bar.core)));
  }
  dictation::OverlayState call_offer_state(bool copied) override {
    return calls.call_app_notice(copied);
  }
  void build_tray_menu() override {
    if (app) shell::build_tray_menu(*app);
  }
  void bar_shown() override { overlay.wake(); }

  // The run's peers.
  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const std::filesystem::path& folder) override {
    auto handle = audio::start_capture(folder, false, capture_services);
    if (!handle) return std::unexpected(handle.error());
    return std::make_shared<audio::CaptureHandle>(std::move(*handle));
  }
  std::optional<std::uint32_t> foreground_process_id() override {
    return dictation::foreground_process_id(bar.core.desktop);
  }
  // Files a fresh slot under the dictation's number, then returns the thread that fills it. The
  // caller owns that thread and has to join or detach it; finish_dictation receives it back as
  // `context_thread`.
  std::thread collect_context(std::string tone, std::uint64_t number) override {
    auto slot = std::make_shared<ContextSlot>();
    {
      std::lock_guard lock(slots_mu);
      // Collectors of cancelled dictations leave their slots behind.
      slots.erase(slots.begin(), slots.lower_bound(number));
      // Older numbers are gone by now: with slots 3 and 4 left over, starting dictation 5 leaves
      // only 5 in the map. A collector still running for 3 or 4 writes into its own share of the
      // slot, where nobody looks.
      slots[number] = slot;
    }
    return std::thread([this, slot, tone = std::move(tone), number] {
      auto context = dictation::collect_dictation_context(
          bar.core, number, tone, [this] { dictation::update_dictation_bar(bar); });
      {
        // Collecting runs outside the lock, which covers just the handover of the result.
        std::lock_guard lock(slot->mu);
        slot->context = std::move(context);
      }
      // Read while the user speaks, after the selection (one reader at a
      // time); the stop reads again only when the clipboard changed since.
      read_ahead(bar.core, slot->earlier);
    });
  }
  std::optional<std::string> default_tone(std::string_view setting,
                                          std::string_view field_kind) override {
    return dictation::default_tone_for_kind(setting, field_kind);
  }
  void play_cue(dictation::Cue cue) override { (void)dictation::play_cue(bar.core, cue); }
  void start_ducking(std::uint64_t number) override {
    dictation::start_ducking_thread(bar.core, number);
  }
  void restore_and_cue(dictation::Cue cue) override {
    dictation::restore_and_cue_thread(bar.core, cue);
  }
  void stop_and_delete(core::ActiveRecording recording) override {
    // Without a capture this returns early, so the recording's folder is not deleted here either.
    if (!recording.capture) return;
    audio::stop_and_delete_thread(recording.folder, std::move(*recording.capture));
  }
  // Hands a finished dictation to the result handling and returns without waiting for it: the
  // slot, the capture and the collector thread move into a ResultSide, and a coroutine on the
  // bar's executor does the rest.
  void finish_dictation(dictation::FinishedDictation f) override {
    std::shared_ptr<ContextSlot> slot;
    {
      std::lock_guard lock(slots_mu);
      // Taking the slot out of the map makes this dictation its sole user besides the collector
      // and a pending clipboard read. If no slot is filed under the number, `slot` stays null and
      // the result is handled without context.
      if (auto found = slots.find(f.number); found != slots.end()) {
        slot = found->second;
        slots.erase(found);
      }
    }
    dictation::FinishedRecording recording;
    // The fields are copied before `f.recording` and `f.context_thread` are moved away below;
    // reading them after that could find them empty.
    recording.folder = f.recording.folder;
    recording.data_dir = data_dir;
    recording.formulate = f.formulate;
    recording.field_kind = f.field_kind;
    recording.tone = f.tone;
    recording.dictation_number = f.number;
    recording.ended_by_pause = f.ended_by_pause;
    auto side = std::make_shared<ResultSide>(bar, std::move(f.recording),
                                             std::move(f.context_thread), std::move(slot));
    asio::co_spawn(
        bar.timers,
        [](core::Core& core, dictation::FinishedRecording recording,
           std::shared_ptr<ResultSide> side) -> service::Task<void> {
          // `recording` and `side` are parameters and not captures, because the coroutine frame
          // keeps its parameters while the lambda object is a temporary. That holds `*side` alive
          // until the last step is done.
          co_await dictation::finish_dictation(core, std::move(recording), *side);
        }(bar.core, std::move(recording), std::move(side)),
        asio::detached);
  }

  // The worker's outlets.
  void show_notice(std::string_view kind, std::string text, std::uint64_t no) override {
    dictation::show_notice(bar, kind, text, no);
  }
  void late_dictation_notice(std::string text, std::uint64_t no) override {
    asio::co_spawn(
        bar.timers,
        dictation::late_dictation_notice(
            bar.core, std::move(text),
            [this, no](std::string notice) { dictation::show_notice(bar, "info", notice, no); }),
        asio::detached);
  }
  void changed() override { emit_changed(bar.shell); }
  service::Task<std::optional<records::Setting>> refresh_account(std::uint64_t now) override {
    return account::refresh_account(bar.core, now);
  }
  service::Task<bool> upload_archive(std::uint64_t now) override {
    // The UploadRun is built anew for each call, while `archive_backoff` belongs to this object
    // and lasts between calls.
    return archive::upload_archive_step(
        bar.core, data_dir / "recordings",
        archive::UploadRun{now, archive_backoff, archive::slack_announcer({}, blocking)});
  }
  const meetings::ShareSeal& share_seal() override { return protocol_seal; }

  std::filesystem::path data_dir;
  std::shared_ptr<const audio::CaptureServices> capture_services;
  account::CalendarSettings calendar;
  archive::ProtocolSeal protocol_seal;
  // Null until attach_app; build_tray_menu and MeetingSide test it before use. It stands before
  // `meeting_side`, which binds a reference to it.
  shell::DesktopApp* app = nullptr;  // the tray's program, once it exists
  dictation::BarApp bar;
  dictation::DictationRun run;
  shell::OverlayTask overlay;
  MeetingSide meeting_side;
  meetings::MeetingRun meeting;
  store::BootTickClock boot_clock;
  meetings::CallDetection calls;
  asio::any_io_executor blocking;
  archive::UploadBackoff archive_backoff;  // the worker's only
  // Guards the map, not the slots' contents, which have a mutex of their own. The two locks are
  // never held together.
  std::mutex slots_mu;
  // Keyed by dictation number; the ordering is what lets collect_context drop everything older
  // with one range erase.
  std::map<std::uint64_t, std::shared_ptr<ContextSlot>> slots;
};

LiveDictation::LiveDictation(core::Core& core, platform::Shell& shell,
                             const platform::KeyLayout& layout, service::Runtime& runtime,
                             std::filesystem::path data)
    : wiring_(std::make_unique<Wiring>(core, shell, layout, runtime, std::move(data))) {}

// Defined here because destroying `wiring_` needs the complete Wiring type.
LiveDictation::~LiveDictation() = default;

void LiveDictation::attach_app(shell::DesktopApp& app) {
  // A plain write without a lock, so it belongs before the background work starts, as run_desktop
  // does it. `app` is not owned and has to outlive its users.
  wiring_->app = &app;
}
dictation::BarApp& LiveDictation::bar() {
  return wiring_->bar;
}
dictation::DictationRun& LiveDictation::run() {
  return wiring_->run;
}
shell::OverlayTask& LiveDictation::overlay_task() {
  return wiring_->overlay;
}

meetings::MeetingRun& LiveDictation::meeting() {
  return wiring_->meeting;
}

void LiveDictation::meeting_in_background(core::MeetingIntent intent) {
  // Opening the sound server's streams takes round trips: never on the
  // thread that draws the desktop.
  asio::post(wiring_->blocking, [&wiring = *wiring_, intent] {
    // The caller gets no result; a failed start or stop reaches the user only as an error notice
    // on the bar.
    if (auto done = wiring.meeting.act(intent); !done)
      dictation::show_notice(wiring.bar, "error", done.error(), 0);
  });
}

void LiveDictation::copy_notice_in_background() {
  // The membership is read from the protected store: never on the thread
  // that draws the desktop.
  asio::post(wiring_->blocking, [&wiring = *wiring_] {
    // Runs on the pool like the notice after it, which carries number 0 because it belongs to no
    // dictation.
    wiring.copy_recording_notice();
    dictation::show_notice(wiring.bar, "info", meetings::kNoticeCopiedText, 0);
  });
}

void LiveDictation::start_call_watch() {
  wiring_->calls.start_watch_thread();
}

account::AccountApp LiveDictation::account_app() {
  return account_app_of(wiring_->bar);
}

std::shared_ptr<meetings::WorkerOutlets> LiveDictation::worker_outlets() {
  // The wiring lives as long as the program; the pointer only lends it.
  return std::shared_ptr<meetings::WorkerOutlets>(wiring_.get(), [](meetings::WorkerOutlets*) {});
}

}  // namespace palvorin::app
