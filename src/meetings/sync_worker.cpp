/*
 * Each cycle lists the recordings, hands the due ones to the dictation queue, then runs the
 * clean-up, the archive upload and the protocol shares, with the time of the next run of each kept
 * in WorkerState. The stages steer one another: `changed` brings the upload and the share check
 * forward, and `completed` starts the clean-up at once when audio is kept for zero days. Work in
 * hand is marked per recording or share, so nothing is taken up twice or deleted while in use.
 * Times are in milliseconds and compared with the one `now` read when the cycle starts.
 */
#include "meetings/sync_worker.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "audio/segments.hpp"
#include "base/text.hpp"
#include "dictation/recording_queue.hpp"
#include "records/meta.hpp"
#include "store/record_files.hpp"

namespace palvorin::meetings {

namespace fs = std::filesystem;
using records::RecordingKind;
using records::RecordingState;

namespace {

// A recording without an end time is aged from its creation instead.
std::uint64_t reference_time(const records::Meta& m) {
  return m.endedAt.value_or(m.createdAt);
}

bool due(const records::Meta& m, std::uint64_t now) {
  if (m.failed || m.nextTry > now) return false;
  // A meeting is offered while it is still being recorded too, whereas a dictation has to wait for
  // Pending.
  if (m.kind == RecordingKind::Meeting) return m.state != RecordingState::Done;
  return m.state == RecordingState::Pending;
}

struct DictationView {
  bool in_progress = false;
  std::uint64_t number = 0;
};

// Phase and number are read in one access, so that they belong to the same moment.
DictationView dictation_view(core::Core& core) {
  return core.app_state.with([](core::AppState& s) {
    return DictationView{s.dictation_phase != core::DictationPhase::Idle, s.dictation_number};
  });
}

// Tells the user about a recording the queue has just completed.
void announce_completed(core::Core& core, const fs::path& folder, const fs::path& data_dir,
                        WorkerOutlets& outlets) {
  // The caller's copy was listed before the queue ran, so the folder is read again for the text it
  // holds now.
  const auto meta = records::read_meta(folder);
  if (!meta) return;
  if (meta->kind == RecordingKind::Meeting) {
    // A running dictation is not disturbed: the notice is dropped, not postponed.
    const auto view = dictation_view(core);
    if (!view.in_progress)
      outlets.show_notice("info", "Das Meeting-Protokoll ist fertig", view.number);
    return;
  }
  if (!meta->text || base::trim_white_space(*meta->text).empty()) return;
  const auto [history, number] = core.app_state.with([](core::AppState& s) {
    return std::pair{s.current_settings.history, s.dictation_number};
  });
  // With the history off, or when the entry cannot be written, control falls through to the
  // clipboard notice, so the text still reaches the user.
  if (history &&
      store::add_history_entry(data_dir, *meta->text, meta->original, reference_time(*meta))) {
    const auto view = dictation_view(core);
    if (!view.in_progress)
      outlets.show_notice("info", "Diktat nachgeholt, es steht im Verlauf", view.number);
    return;
  }
  outlets.late_dictation_notice(*meta->text, number);
}

// Deletes the audio of finished meetings and whole finished dictations once
// they are older than the retention setting.
void clean_up_audio(core::Core& core, const fs::path& recordings, std::uint64_t now,
                    std::uint32_t archive_days) {
  // 30 days give 2,592,000,000 ms. With 0 days the limit is 0 and the age test below holds nothing
  // back.
  const std::uint64_t limit = std::uint64_t{archive_days} * kDayMillis;
  for (auto& [folder, meta] : audio::list_recordings(recordings)) {
    if (meta.state != RecordingState::Done) continue;
    // The queue may still be working in this folder, so its files must stay until the mark is
    // gone.
    if (core.processing.with([&](std::set<std::string>& s) { return s.contains(meta.id); }))
      continue;
    const std::uint64_t at = reference_time(meta);
    // The subtraction is unsigned: a time ahead of the clock counts as age 0 instead of wrapping
    // to a huge age. An age equal to the limit is old enough.
    if ((now > at ? now - at : 0) < limit) continue;
    if (meta.kind == RecordingKind::Meeting) {
      if (meta.audioDeleted) continue;
      // Only audio that is gone counts as deleted: the next run tries again.
      if (!audio::delete_recording_audio(folder)) continue;
      // Only the audio goes; the meeting's folder stays, and this flag lets later runs pass it by.
      meta.audioDeleted = true;
      (void)records::write_meta(folder, meta);
    } else {
      std::error_code ignored;
      // The overload with an error code keeps one folder that cannot be removed from ending the
      // loop for the others.
      fs::remove_all(folder, ignored);
    }
  }
}

// Forgets the keys of shares whose protocol the service no longer keeps and
// that have nothing left to send.
void forget_expired_keys(core::Core& core, const fs::path& recordings, std::uint64_t now) {
  for (const auto& [folder, meta] : audio::list_recordings(recordings)) {
    if (meta.kind != RecordingKind::Meeting) continue;
    // Held from the load to the save, so that no other holder of the lock changes the share in
    // between.
    const auto locked = lock_share(core, folder);
    auto share = load_shares(folder);
    if (!share || share->key.empty() || !share->expiresAt || *share->expiresAt > now ||
        !share->pending.empty())
      continue;
    // The share itself stays on disk, which also keeps make_automatic_shares from making a second
    // one.
    share->key.clear();
    (void)save_shares(folder, *share);  // tried again at the next run
  }
}

std::vector<std::pair<fs::path, records::Meta>> finished_meetings(const fs::path& recordings) {
  auto found = audio::list_recordings(recordings);
  std::erase_if(found, [](const auto& entry) {
    return entry.second.kind != RecordingKind::Meeting ||
           entry.second.state != RecordingState::Done;
  });
  return found;
}

// Makes the automatic shares of recent calendar meetings that have none.
// True when one was written.
service::Task<bool> make_automatic_shares(
    core::Core& core, const std::vector<std::pair<fs::path, records::Meta>>& meetings,
    const std::vector<std::string>& own, std::uint64_t now, WorkerOutlets& outlets) {
  const auto wanted = [now](const fs::path& folder, const records::Meta& meta) {
    return recent_calendar_meeting(meta, now) && !load_shares(folder);
  };
  // This look without the lock saves asking the service when no meeting needs a share.
  if (std::ranges::none_of(meetings, [&](const auto& m) { return wanted(m.first, m.second); }))
    co_return false;
  auto asking = outlets.refresh_account(now);
  const std::optional<records::Setting> setting = co_await std::move(asking);
  // Without the team's rule nothing is written, so these meetings are still wanted at the next
  // check.
  if (!setting) co_return false;
  bool made = false;
  for (const auto& [folder, meta] : meetings) {
    if (!recent_calendar_meeting(meta, now)) continue;
    auto recipients = protocol_recipients(meta, nullptr, *setting, own);
    if (recipients.size() > kMaxRecipients) recipients.resize(kMaxRecipients);
    records::Share share;
    // With no recipients a share is saved all the same, without a key: it records that this
    // meeting has been dealt with.
    share.key = recipients.empty() ? std::string() : outlets.share_seal().new_key();
    share.pending = std::move(recipients);
    share.due = now + kAutoShareDelay;
    share.auto_made = true;
    // Made only while there is still none: a command may have made one since.
    const auto locked = lock_share(core, folder);
    if (load_shares(folder)) continue;
    if (save_shares(folder, share)) made = true;
  }
  co_return made;
}

// The automatic shares, then every due share's delivery. True when something
// changed.
service::Task<bool> share_step(core::Core& core, const fs::path& recordings, std::uint64_t now,
                               WorkerOutlets& outlets) {
  const auto sender = signed_in_email(core);
  if (!sender) co_return false;
  const auto own = own_addresses(core, *sender);
  const auto meetings = finished_meetings(recordings);
  bool changed = co_await make_automatic_shares(core, meetings, own, now, outlets);
  for (const auto& [folder, meta] : meetings) {
    const auto share = load_shares(folder);
    if (!share || !share_due(*share, now)) continue;
    // The prefix keeps this mark apart from the queue's mark, which is the bare id that
    // clean_up_audio looks for.
    const std::string key = "share:" + meta.id;
    if (!core::mark_processing(core, key)) continue;
    ServiceProtocolSender out(core);
    co_await deliver_protocol_share(core, folder, now, *sender, outlets.share_seal(), out);
    core::unmark_processing(core, key);
    // Set after every attempt, whatever its result, so that the main window is told.
    changed = true;
  }
  co_return changed;
}

}  // namespace

bool recent_calendar_meeting(const records::Meta& meta, std::uint64_t now) {
  if (meta.kind != RecordingKind::Meeting || meta.state != RecordingState::Done) return false;
  if (!meta.summary || !meta.event || meta.event->attendees.empty()) return false;
  const std::uint64_t at = reference_time(meta);
  // Exactly 72 h is already too old; an end time ahead of the clock counts as age 0.
  return (now > at ? now - at : 0) < kAutoShareAgeLimit;
}

service::Task<void> worker_cycle(core::Core& core, fs::path recordings, fs::path data_dir,
                                 WorkerState& state, WorkerOutlets& outlets) {
  const std::uint64_t now = core.clock.now_millis();
  bool changed = false;
  bool completed = false;

  for (const auto& [folder, meta] : audio::list_recordings(recordings)) {
    // The mark comes last, so only a due recording gets one, and it must be taken off again below
    // or the recording would stay blocked.
    if (!due(meta, now) || !core::mark_processing(core, meta.id)) continue;
    // The team's settings (its protocol template) are brought up to date
    // before a meeting's protocol is asked for.
    if (meta.kind == RecordingKind::Meeting && meta.state != RecordingState::Recording) {
      // The result is not needed here: processing goes on even when no setting came back.
      auto refreshing = outlets.refresh_account(now);
      (void)co_await std::move(refreshing);
    }
    const auto outcome =
        co_await dictation::process_recording(core, folder, core.clock, &state.transcripts);
    core::unmark_processing(core, meta.id);
    // A failed outcome counts as a change too; only Nothing leaves the flag alone.
    if (!outcome || *outcome != dictation::QueueProgress::Nothing) changed = true;
    if (outcome && *outcome == dictation::QueueProgress::Completed) {
      completed = true;
      announce_completed(core, folder, data_dir, outlets);
    }
  }

  const auto archive_days =
      core.app_state.with([](core::AppState& s) { return s.current_settings.archiveDays; });
  // last_retention starts at 0, so the first cycle cleans up. With 0 archive days a completed
  // recording does not wait for the hour to pass.
  if (now - state.last_retention > kRetentionInterval || (archive_days == 0 && completed)) {
    state.last_retention = now;
    clean_up_audio(core, recordings, now, archive_days);
    forget_expired_keys(core, recordings, now);
  }

  if (changed || now >= state.next_archive) {
    auto uploading = outlets.upload_archive(now);
    const bool uploaded = co_await std::move(uploading);
    // Counted from the start of the cycle: one minute after a good upload, 15 after a failed one.
    // A change in the queue cuts either wait short.
    state.next_archive = now + (uploaded ? kArchiveInterval : kArchiveRetryInterval);
  }

  if (changed || now >= state.next_share_check) {
    // Set before the step runs, so an unsuccessful one also waits 30 s unless the queue changes
    // something.
    state.next_share_check = now + kShareCheckInterval;
    if (co_await share_step(core, recordings, now, outlets)) changed = true;
  }

  // Comes after the shares, so that one event covers the whole cycle.
  if (changed) outlets.changed();
}

service::Task<void> rest_until_woken(core::Core& core, std::chrono::milliseconds rest) {
  auto notifier = core.work_notify;
  (void)co_await notifier->wait_for(rest);
}

service::Task<void> interrupted_recording_notice(std::shared_ptr<WorkerOutlets> outlets) {
  // The shared pointer, taken by value, keeps the outlets alive during this wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, kInterruptedNoticeDelay);
  co_await timer.async_wait(asio::use_awaitable);
  outlets->show_notice("info", "Eine unterbrochene Aufnahme wird nachgeholt", 0);
}

service::Task<void> sync_worker(core::Core& core, fs::path recordings, fs::path data_dir,
                                std::shared_ptr<WorkerOutlets> outlets) {
  // Lives in this coroutine's frame, so the times and the transcripts object last across cycles. A
  // cycle is awaited before the next begins, so two never overlap.
  WorkerState state;
  for (;;) {
    co_await worker_cycle(core, recordings, data_dir, state, *outlets);
    co_await rest_until_woken(core, kWorkerRest);
  }
}

}  // namespace palvorin::meetings
