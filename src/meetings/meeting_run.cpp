#include "meetings/meeting_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "audio/segments.hpp"
#include "dictation/calendar_stamp.hpp"
#include "records/event.hpp"
#include "service/api.hpp"
#include "service/text_cleanup.hpp"
#include "store/atomic_write.hpp"

namespace palvorin::meetings {

namespace fs = std::filesystem;

namespace {

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Writes `text` to the fixed temporary name and moves it into place; false
// when either step failed.
bool write_through(const fs::path& tmp, const fs::path& target, const std::string& text) {
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
      return false;
  }
  return std::rename(tmp.c_str(), target.c_str()) == 0;
}

bool same_but_clock(const std::optional<dictation::OverlayState>& a,
                    const std::optional<dictation::OverlayState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  dictation::OverlayState left = *a;
  left.started_at = b->started_at;
  return left == *b;
}

// Puts the end of a stopped capture on the disk: the segments' list first,
// then "stopped" (when it is still to be written), then "ended", which hands
// the folder to the queue. False when anything of it is still missing;
// `stop_reason` is emptied once "stopped" is written.
bool write_end(const fs::path& folder, std::optional<std::string>& stop_reason,
               const std::string& ended_at) {
  if (!audio::list_unlisted_segments(folder)) return false;
  if (stop_reason) {
    if (!store::write_file_atomically(folder / kStoppedMarker, *stop_reason)) return false;
    stop_reason.reset();
  }
  return store::write_file_atomically(folder / kEndedMarker, ended_at).has_value();
}

// The user deleted or discarded the recording while its end waited for room.
bool gone(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder / "meta.json", ec) || audio::is_discarded(folder);
}

bool same_run(const core::AppState& s, std::uint64_t started_at, const fs::path& folder) {
  return s.running_meeting && s.running_meeting->started_at == started_at &&
         s.running_meeting->recording.folder == folder;
}

}  // namespace

service::Task<void> wait_on_timer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string meeting_language(std::string_view setting) {
  return std::string(setting.substr(0, setting.find('-')));
}

records::Meta new_meeting_meta(const std::string& id, std::uint64_t started_at,
                               const records::Settings& settings, std::string node,
                               std::optional<std::string> team_template,
                               std::optional<records::Event> event) {
  records::Meta meta;
  meta.id = id;
  meta.kind = records::RecordingKind::Meeting;
  meta.state = records::RecordingState::Recording;
  meta.createdAt = started_at;
  meta.language = meeting_language(settings.language);
  meta.smooth = true;
  meta.words = service::pick_vocabulary_hints(service::parse_fixups(settings.fixups));
  meta.domains = settings.domains;
  meta.node = std::move(node);
  if (!settings.meetingTemplate.empty())
    meta.template_ = settings.meetingTemplate;
  else
    meta.template_ = std::move(team_template);
  meta.event = std::move(event);
  return meta;
}

std::string meeting_label(const audio::CaptureStatus& status, bool paused, bool call_ended) {
  if (paused) return dictation::paused_text(status.paused_by_sleep);
  if (status.warning) return *status.warning;
  if (call_ended) return std::string(kCallOverLabel);
  if (status.computer_sound_missing) return std::string(kComputerSoundMissingLabel);
  return std::string(kMeetingRunsLabel);
}

MeetingRun::MeetingRun(dictation::BarApp& bar, MeetingPeers& peers, fs::path recordings,
                       MeetingServices services)
    : bar_(bar),
      core_(bar.core),
      peers_(peers),
      recordings_(std::move(recordings)),
      services_(std::move(services)) {}

void MeetingRun::spawn(service::Task<void> task) {
  asio::co_spawn(bar_.timers, std::move(task), asio::detached);
}

std::expected<void, std::string> MeetingRun::act(core::MeetingIntent intent) {
  if (intent == core::MeetingIntent::Start) return start();
  stop(std::nullopt);
  return {};
}

std::expected<void, std::string> MeetingRun::start() {
  // Counted before the state changes, so that the program's end never sees
  // a start half made; once the end has begun, a start (one the tray queued,
  // say) does nothing.
  if (!begin_underway()) return {};
  enum class Gate { Dictation, Busy, Go };
  records::Settings settings;
  const Gate gate = core_.app_state.with([&](core::AppState& s) {
    if (s.dictation_phase == core::DictationPhase::Recording) return Gate::Dictation;
    // A second start while one runs or is under way (a double click, the
    // tray and an offer at once) is the same wish: nothing more to do.
    if (s.running_meeting || s.meeting_starting) return Gate::Busy;
    s.meeting_starting = true;
    settings = s.current_settings;
    return Gate::Go;
  });
  if (gate != Gate::Go) {
    end_underway();
    if (gate == Gate::Dictation) return std::unexpected(std::string(kDictationRunsText));
    return {};
  }
  auto started = start_in_folder(core_.clock.now_millis(), settings);
  if (!started) core_.app_state.with([](core::AppState& s) { s.meeting_starting = false; });
  end_underway();
  return started;
}

std::expected<void, std::string> MeetingRun::start_in_folder(std::uint64_t started_at,
                                                             const records::Settings& settings) {
  const std::string id = audio::new_recording_id(started_at);
  const fs::path folder = recordings_ / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(std::string(kNoRoomText));

  const auto meta = new_meeting_meta(
      id, started_at, settings, service::dictate_base(core_.api.base_url(), core_.install_entry),
      core_.team_meeting_template.copy(), meeting_event_record(core_, started_at));
  if (!records::write_meta(folder, meta)) {
    remove_folder(folder);
    return std::unexpected(std::string(kNoRoomText));
  }
  if (!meta.event && dictation::stamp_older_than_5_min(core_, started_at))
    spawn(write_meeting_event(folder, started_at));

  auto capture = peers_.start_capture(folder);
  if (!capture) {
    remove_folder(folder);
    return std::unexpected(capture.error());
  }

  // A dictation may have started while the capture opened; it came first.
  // The program's end may have stopped waiting for this start: then the
  // meeting never began.
  const bool installed = core_.app_state.with([&](core::AppState& s) {
    s.meeting_starting = false;
    if (s.dictation_phase == core::DictationPhase::Recording || ending_.load()) return false;
    s.running_meeting = core::RunningMeeting{{folder, *capture}, started_at};
    s.call_ended = false;
    return true;
  });
  if (!installed) {
    peers_.stop_capture(std::move(*capture));
    remove_folder(folder);
    if (ending_.load()) return {};
    return std::unexpected(std::string(kDictationRunsText));
  }

  dictation::refresh_tray(bar_);
  peers_.play_cue(audio::start_cue);
  dictation::refresh_meeting_bar(bar_);
  spawn(finish_meeting_task(started_at, folder));
  peers_.changed();
  return {};
}

service::Task<void> MeetingRun::write_meeting_event(fs::path folder, std::uint64_t started_at) {
  // Named first, then awaited: g++ 12 mishandles temporaries inside a
  // co_await expression.
  if (services_.lookup) {
    auto looking = services_.lookup(kEventLookupLimit, started_at);
    co_await std::move(looking);
  }
  const auto event = meeting_event_record(core_, started_at);
  if (!event) co_return;
  const std::string name(kEventFile);
  (void)write_through(folder / (name + ".tmp"), folder / name, records::event_json(*event));
}

std::optional<dictation::OverlayState> MeetingRun::bar_state() {
  struct Seen {
    audio::CaptureStatus status;
    bool paused = false;
    bool call_ended = false;
    std::string id;
  };
  const auto seen = core_.app_state.with([](core::AppState& s) -> std::optional<Seen> {
    if (!s.running_meeting) return std::nullopt;
    Seen out;
    const auto& capture = s.running_meeting->recording.capture;
    if (capture) {
      out.status = capture->status_copy();
      out.paused = capture->paused_flag->load();
    }
    out.call_ended = s.call_ended;
    out.id = dictation::recording_id_from_folder(s.running_meeting->recording.folder);
    return out;
  });
  if (!seen) return std::nullopt;
  return dictation::OverlayState{
      .kind = "meeting",
      .label = meeting_label(seen->status, seen->paused, seen->call_ended),
      .started_at = dictation::clock_start(core_.clock.now_millis(), seen->status.seconds),
      .controls = true,
      .paused = seen->paused,
      .id = seen->id};
}

bool MeetingRun::watch_once(MeetingWatch& watch) {
  ++watch.tick;
  struct Seen {
    bool ours = false;
    std::optional<std::string> error;
  };
  const Seen seen = core_.app_state.with([&](core::AppState& s) {
    Seen out;
    if (!same_run(s, watch.started_at, watch.folder)) return out;
    out.ours = true;
    if (const auto& capture = s.running_meeting->recording.capture)
      out.error = capture->status_copy().error;
    return out;
  });
  if (!seen.ours) return false;
  if (seen.error) {
    stop(seen.error);
    return false;
  }

  auto state = bar_state();
  if (!same_but_clock(state, watch.last_pushed)) {
    const bool dictating = core_.app_state.with(
        [](core::AppState& s) { return s.dictation_phase == core::DictationPhase::Recording; });
    if (!dictating) {
      dictation::refresh_meeting_bar(bar_);
      dictation::refresh_tray(bar_);
      if (state) state->started_at = 0;
      watch.last_pushed = std::move(state);
    }
  }
  if (watch.tick % kWakeWorkerEvery == 0) core_.work_notify->notify();
  return true;
}

service::Task<void> MeetingRun::finish_meeting_task(std::uint64_t started_at, fs::path folder) {
  MeetingWatch watch{.started_at = started_at, .folder = std::move(folder)};
  do {
    auto waiting = services_.wait(kWatchTick);
    co_await std::move(waiting);
  } while (watch_once(watch));
}

std::optional<core::ActiveRecording> MeetingRun::take_meeting() {
  auto taken = core_.app_state.with(
      [](core::AppState& s) { return std::exchange(s.running_meeting, std::nullopt); });
  if (!taken) return std::nullopt;
  return std::move(taken->recording);
}

void MeetingRun::stop(std::optional<std::string> reason) {
  // Counted before the meeting is taken, so that the program's end waits for
  // its save; once the end has begun, the end ends the meeting itself.
  if (!begin_underway()) return;
  auto meeting = take_meeting();
  if (!meeting) {
    end_underway();
    return;
  }
  dictation::refresh_tray(bar_);
  std::optional<std::string> unwritten_stop;
  if (!reason) {
    peers_.play_cue(audio::done_cue);
    dictation::show_notice(bar_, "info", kMeetingSavedText, 0);
  } else {
    if (!store::write_file_atomically(meeting->folder / kStoppedMarker, *reason))
      unwritten_stop = reason;
    peers_.play_cue(audio::abort_cue);
    dictation::show_notice(bar_, "error", *reason, 0);
    peers_.open_meetings_tab();
  }
  spawn(meeting_saved_task(std::move(*meeting), std::move(unwritten_stop)));
}

service::Task<void> MeetingRun::stop_capture(std::shared_ptr<audio::CaptureHandle> capture) {
  if (!capture) co_return;
  auto stopping = service::run_blocking(
      services_.blocking, [this, capture = std::move(capture)](service::CancelFlag&) mutable {
        peers_.stop_capture(std::move(capture));
        return true;
      });
  (void)co_await std::move(stopping);
}

service::Task<void> MeetingRun::meeting_saved_task(core::ActiveRecording meeting,
                                                   std::optional<std::string> unwritten_stop) {
  auto stopping = stop_capture(std::move(meeting.capture));
  co_await std::move(stopping);
  // The meeting ended when its capture stopped, however long the disk then
  // stays full: once there is room again it goes out in this run, not only
  // after the next start's repair.
  const std::string ended_at = std::to_string(core_.clock.now_millis());
  const bool written = write_end(meeting.folder, unwritten_stop, ended_at);
  // The program's end waits for the first try only: a disk that stays full
  // leaves the rest to the next start's repair.
  end_underway();
  if (!written) {
    do {
      if (gone(meeting.folder)) co_return;
      auto waiting = services_.wait(kEndRetry);
      co_await std::move(waiting);
    } while (!write_end(meeting.folder, unwritten_stop, ended_at));
  }
  core_.work_notify->notify();
  peers_.changed();
}

bool MeetingRun::begin_underway() {
  std::lock_guard lock(underway_mu_);
  if (ending_.load()) return false;
  ++underway_;
  return true;
}

void MeetingRun::end_underway() {
  {
    std::lock_guard lock(underway_mu_);
    --underway_;
  }
  underway_done_.notify_all();
}

void MeetingRun::end_before_exit() {
  {
    std::unique_lock lock(underway_mu_);
    ending_.store(true);
    underway_done_.wait_for(lock, kExitWaitsForMeeting, [this] { return underway_ == 0; });
  }
  auto meeting = take_meeting();
  if (!meeting) return;
  if (meeting->capture) peers_.stop_capture(std::move(meeting->capture));
  std::optional<std::string> no_stop;
  (void)write_end(meeting->folder, no_stop, std::to_string(core_.clock.now_millis()));
}

void MeetingRun::discard() {
  auto meeting = take_meeting();
  if (!meeting) return;
  audio::mark_discarded(meeting->folder);
  dictation::refresh_tray(bar_);
  peers_.play_cue(audio::abort_cue);
  dictation::show_notice(bar_, "info", kMeetingDiscardedText, 0);
  spawn(meeting_discarded_task(std::move(*meeting)));
}

service::Task<void> MeetingRun::meeting_discarded_task(core::ActiveRecording meeting) {
  auto stopping = stop_capture(std::move(meeting.capture));
  co_await std::move(stopping);
  const std::string id = dictation::recording_id_from_folder(meeting.folder);
  // The queue may be sending this recording; its folder goes once the queue
  // lets go, or after two minutes anyway.
  bool marked = false;
  for (int tried = 1; !(marked = core::mark_processing(core_, id)) && tried < kDiscardTries;
       ++tried) {
    auto waiting = services_.wait(kDiscardRetry);
    co_await std::move(waiting);
  }
  remove_folder(meeting.folder);
  if (marked) core::unmark_processing(core_, id);
  peers_.changed();
}

}  // namespace palvorin::meetings
