/*
 * Moves a dictation through its phases: Idle to Recording on the hotkey, then to Finishing on a
 * stop or a limit, or straight back to Idle on a cancel. The start prepares the folder and the
 * capture without the lock and then installs them in the shared state in one step. Stop and cancel
 * take the recording out of that state again, so whoever comes first owns it. The dictation number
 * ties the loose ends together: the watch, Escape and the ducking each carry it and can tell that
 * their dictation is gone.
 */
#include "dictation/dictation_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <unistd.h>

#include "audio/segments.hpp"
#include "base/text.hpp"
#include "dictation/use_original.hpp"
#include "records/meta.hpp"
#include "service/api.hpp"
#include "service/text_cleanup.hpp"

namespace palvorin::dictation {

namespace {

// Needs the main lock held by the caller. The number matters because a new dictation may record by
// now: a check meant for number 7 must not act on number 8.
bool same_dictation(const core::AppState& s, std::uint64_t number) {
  return s.dictation_number == number && s.dictation_phase == core::DictationPhase::Recording &&
         s.running_dictation.has_value();
}

}  // namespace

// The label counts only when formulating: false with a label still gives "Schreibt …".
std::string working_text(bool formulate, const std::optional<std::string>& kind_label) {
  if (!formulate) return "Schreibt …";
  if (kind_label) return "Formuliert: " + *kind_label + " …";
  return "Formuliert …";
}

// The state is tested twice, because the lock is released while the folder is made and the
// microphone opened. Until the second test passes, nothing of the new dictation is in the shared
// state, and a failure before that removes the folder again.
void DictationRun::hotkey_dictation(core::Core& core) {
  enum class Gate { Busy, Meeting, Go };
  std::uint64_t previous = 0;
  records::Settings settings;
  const Gate gate = core.app_state.with([&](core::AppState& s) {
    // A press during a running dictation changes nothing. A refusal because of a meeting also
    // resets the hotkey phase and is shown.
    if (s.dictation_phase != core::DictationPhase::Idle) return Gate::Busy;
    if (s.running_meeting || s.meeting_starting) {
      s.hotkey_phase = core::HotkeyPhase::Idle;
      return Gate::Meeting;
    }
    previous = s.dictation_number;
    settings = s.current_settings;
    return Gate::Go;
  });
  if (gate == Gate::Busy) return;
  if (gate == Gate::Meeting) {
    dictation::show_notice(bar_, "info", kMeetingRefusalText, 0);
    return;
  }
  // Not stored yet. A meeting refusal leaves the number unused and shows its notice under 0, while
  // a failed capture uses it up so that its error has a number of its own.
  const std::uint64_t number = previous + 1;

  const std::string id = audio::new_recording_id(core.clock.now_millis());
  const auto folder = recordings_ / id;
  records::Meta meta;
  meta.id = id;
  meta.kind = records::RecordingKind::Dictation;
  meta.state = records::RecordingState::Recording;
  meta.createdAt = core.clock.now_millis();
  meta.language = settings.language;
  meta.smooth = settings.smooth;
  meta.words = service::pick_vocabulary_hints(service::parse_fixups(settings.fixups));
  meta.domains = settings.domains;
  meta.node = service::dictate_base(core.api.base_url(), core.install_entry);

  // Starts out as the error for missing space, which remains when the folder or the meta file
  // cannot be written. start_capture replaces it with a handle or with its own error text.
  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> capture =
      std::unexpected(std::string(kNoSpaceText));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The meta file is written before the capture starts, so a folder that holds audio already has
  // one.
  if (!ec && records::write_meta(folder, meta)) capture = peers_.start_capture(folder);
  if (!capture) {
    std::filesystem::remove_all(folder, ec);
    core.app_state.with([&](core::AppState& s) {
      s.hotkey_phase = core::HotkeyPhase::Idle;
      s.dictation_number = number;
    });
    peers_.play_cue(audio::abort_cue);
    dictation::show_notice(bar_, "error", capture.error(), number);
    return;
  }

  const auto front = peers_.foreground_process_id();
  // Also false when no window in front is known. Then no start process is stored for the paste.
  const bool other_app = front && *front != static_cast<std::uint32_t>(::getpid());
  // A meeting that began while the capture opened keeps the microphone.
  const bool installed = core.app_state.with([&](core::AppState& s) {
    if (s.running_meeting || s.meeting_starting) {
      s.hotkey_phase = core::HotkeyPhase::Idle;
      return false;
    }
    s.running_dictation = core::ActiveRecording{folder, *capture};
    // Clears what the former dictation left behind, since finish_dictation_recording reads both
    // fields from the state.
    s.field_kind = "other";
    s.formulate = false;
    // The window in front matters for the paste only when it was another
    // program's.
    s.front_pid = other_app ? front : std::nullopt;
    s.started_in_other_app = other_app;
    // A former collector runs on detached and finds its dictation gone.
    if (s.context_thread && s.context_thread->joinable()) s.context_thread->detach();
    // The detach above has to come first, because assigning over a joinable std::thread ends the
    // program. Phase and number are set before the lock is released, so the collector finds its
    // dictation once it gets the lock.
    s.context_thread = peers_.collect_context(settings.tone, number);
    s.dictation_phase = core::DictationPhase::Recording;
    s.dictation_number = number;
    return true;
  });
  if (!installed) {
    // Undoes the start: the handle and the folder are still held by the locals, as nothing was
    // installed.
    peers_.stop_and_delete(core::ActiveRecording{folder, *capture});
    dictation::show_notice(bar_, "info", kMeetingRefusalText, 0);
    return;
  }
  forget_original(core, previous);
  // Must follow the installation, because hold_escape looks for the dictation in the shared state
  // and does nothing without it.
  hold_escape(number);
  peers_.play_cue(audio::start_cue);
  peers_.start_ducking(number);
  dictation::update_dictation_bar(bar_);
  dictation::refresh_tray(bar_);
  start_watch(number);
}

void DictationRun::use_original(core::Core& core) {
  use_original_body(core, swap_bar_of(bar_));
}

bool DictationRun::records_unpaused(std::uint64_t number) {
  return bar_.core.app_state.with([&](core::AppState& s) {
    return same_dictation(s, number) && !bar_.peers.capture_view(*s.running_dictation).paused;
  });
}

void DictationRun::hold_escape(std::uint64_t number) {
  // A stop or cancel from the tray may land while the start still runs; it
  // unregisters Escape before this registers it. Check before and after, so
  // Escape is never left grabbed for a dictation that is gone.
  if (!records_unpaused(number)) return;
  (void)bar_.core.hotkeys.register_shortcut(escape_shortcut());
  if (!records_unpaused(number)) (void)bar_.core.hotkeys.unregister_shortcut(escape_shortcut());
}

// The lambda captures nothing and takes the run as a parameter: a coroutine keeps its parameters
// in its frame, but not the captures of a lambda that is gone when this function returns. The run
// itself must outlive the watch. The first check comes after one second.
void DictationRun::start_watch(std::uint64_t number) {
  auto task = [](DictationRun& run, std::uint64_t number) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    DictationWatch watch{.number = number};
    do {
      wait.expires_after(std::chrono::seconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    } while (run.watch_once(watch));
  };
  asio::co_spawn(bar_.timers, task(*this, number), asio::detached);
}

bool DictationRun::watch_once(DictationWatch& watch) {
  core::Core& core = bar_.core;
  const auto view = core.app_state.with([&](core::AppState& s) -> std::optional<CaptureView> {
    if (!same_dictation(s, watch.number)) return std::nullopt;
    return bar_.peers.capture_view(*s.running_dictation);
  });
  if (!view) return false;
  // With a check about once a second, 889.6 s passes and the next check, near 890.6 s, ends the
  // dictation.
  if (view->error || view->seconds >= kMaxDictationSeconds) {
    finish_dictation_recording(false);
    return false;
  }
  if (view->paused) {
    const std::uint64_t now = core.clock.now_millis();
    // The pause counts from the first check that sees it, so it may have begun up to about a
    // second earlier.
    if (!watch.pause_since) watch.pause_since = now;
    // The first comparison guards the unsigned subtraction: with the clock set back from 5,000 to
    // 4,000 the difference would wrap to a huge number and end the dictation at once.
    if (now >= *watch.pause_since && now - *watch.pause_since >= kMaxPauseMillis) {
      finish_dictation_recording(true);
      return false;
    }
  } else {
    // Pauses do not add up: two of 200 s each, with recording seen between them, never reach the
    // 300 s limit.
    watch.pause_since.reset();
  }
  const auto seen = std::tuple{view->warning, view->paused, view->paused_by_sleep};
  // Nothing visible has changed, so bar and tray are not redrawn each second.
  if (watch.last == seen) return true;
  // Going into or out of a pause moves Escape and the output volume along with it. A changed
  // warning alone leads just to the redraw below.
  if (watch.last && std::get<1>(*watch.last) != view->paused) {
    if (view->paused) {
      (void)core.hotkeys.unregister_shortcut(escape_shortcut());
      bar_.peers.restore_output_volume();
    } else {
      hold_escape(watch.number);
      bar_.peers.duck_output_volume();
    }
  }
  dictation::update_dictation_bar(bar_);
  dictation::refresh_tray(bar_);
  watch.last = seen;
  return true;
}

// Takes everything the result handling needs out of the shared state under one lock, then acts on
// it without the lock. The phase is left at Finishing for the result handling to end.
void DictationRun::finish_dictation_recording(bool ended_by_pause) {
  core::Core& core = bar_.core;
  std::optional<FinishedDictation> finished;
  bool stopped = false;
  core.app_state.with([&](core::AppState& s) {
    if (s.dictation_phase != core::DictationPhase::Recording) return;
    stopped = true;
    s.dictation_phase = core::DictationPhase::Finishing;
    s.hotkey_phase = core::HotkeyPhase::Idle;
    FinishedDictation f;
    f.tone = peers_.default_tone(s.current_settings.tone, s.field_kind);
    f.context_thread = std::exchange(s.context_thread, std::nullopt);
    f.formulate = s.formulate;
    f.field_kind = s.field_kind;
    f.number = s.dictation_number;
    f.ended_by_pause = ended_by_pause;
    if (auto taken = std::exchange(s.running_dictation, std::nullopt)) {
      f.recording = std::move(*taken);
      finished = std::move(f);
    } else if (f.context_thread && f.context_thread->joinable()) {
      // Without a recording nobody takes the thread over, and destroying a joinable std::thread
      // ends the program.
      f.context_thread->detach();
    }
  });
  if (!stopped) return;
  (void)core.hotkeys.unregister_shortcut(escape_shortcut());
  peers_.restore_and_cue(audio::done_cue);
  dictation::refresh_tray(bar_);
  const bool formulate = finished && finished->formulate;
  const auto label =
      finished ? bar_.peers.field_kind_label(finished->field_kind) : std::optional<std::string>();
  // Put up before the result handling starts, so that its notices follow this one and are not
  // covered by it.
  dictation::set_bar_notice(bar_, "work", working_text(formulate, label));
  if (finished) peers_.finish_dictation(std::move(*finished));
}

void DictationRun::cancel_dictation(core::Core& core) {
  std::optional<core::ActiveRecording> taken;
  bool cancelled = false;
  core.app_state.with([&](core::AppState& s) {
    if (s.dictation_phase != core::DictationPhase::Recording) return;
    cancelled = true;
    // The watch is not stopped here. Its next check no longer finds the dictation and ends by
    // itself.
    s.dictation_phase = core::DictationPhase::Idle;
    s.hotkey_phase = core::HotkeyPhase::Idle;
    // The collector runs on detached and, finding the dictation gone,
    // changes nothing.
    if (s.context_thread && s.context_thread->joinable()) s.context_thread->detach();
    s.context_thread.reset();
    taken = std::exchange(s.running_dictation, std::nullopt);
  });
  if (!cancelled) return;
  (void)core.hotkeys.unregister_shortcut(escape_shortcut());
  if (taken) {
    // The marker comes first, so the queue skips the folder whatever happens.
    audio::mark_discarded(taken->folder);
    peers_.stop_and_delete(std::move(*taken));
  }
  dictation::refresh_tray(bar_);
  dictation::refresh_overlay_window(bar_);
  peers_.restore_and_cue(audio::abort_cue);
}

}  // namespace palvorin::dictation
