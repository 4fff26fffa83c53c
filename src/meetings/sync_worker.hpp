// The background worker: one task for the life of the program that offers
// waiting recordings to the queue, tells the user about dictations completed
// late, deletes old audio by the retention setting, uploads finished
// recordings to the team archive and tells the main window when something
// changed. It runs in cycles and rests 5 s, or until woken
// through Core's work notifier, between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "meetings/share.hpp"
#include "meetings/transcripts.hpp"
#include "records/share_setting.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

inline constexpr std::chrono::milliseconds kWorkerRest{5000};
inline constexpr std::uint64_t kRetentionInterval = 3600000;
inline constexpr std::uint64_t kDayMillis = 86400000;
// The team archive's next upload after a normal one (or when this computer
// is in no team archive), and after a failed one.
inline constexpr std::uint64_t kArchiveInterval = 60000;
inline constexpr std::uint64_t kArchiveRetryInterval = 900000;
inline constexpr std::uint64_t kShareCheckInterval = 30000;
// An automatic share of a calendar meeting waits this long, so that the user
// can stop it or add to it first.
inline constexpr std::uint64_t kAutoShareDelay = 600000;
// Only meetings that ended less than 72 h ago are shared automatically.
inline constexpr std::uint64_t kAutoShareAgeLimit = 259200000;

// What the worker reaches outside the recordings: the bar, the clipboard, the
// main window, and the account side.
class WorkerOutlets {
 public:
  virtual ~WorkerOutlets() = default;
  virtual void show_notice(std::string_view kind, std::string text, std::uint64_t dictation_no) = 0;
  // Puts a late dictation's text on the clipboard and says so; runs on its own.
  virtual void late_dictation_notice(std::string text, std::uint64_t dictation_no) = 0;
  // The event "changed" to the main window.
  virtual void changed() = 0;
  // The user's team's sharing rule at `now`, read from the service when the
  // one the account side keeps is ten minutes old; it also brings the team's
  // protocol template up to date.
  virtual service::Task<std::optional<records::Setting>> refresh_account(std::uint64_t now) = 0;
  // One upload of finished recordings to the team archive at `now`; false
  // when it failed.
  virtual service::Task<bool> upload_archive(std::uint64_t now) = 0;
  // The share keys and the protocol seal.
  virtual const ShareSeal& share_seal() = 0;
};

// What the worker keeps between cycles.
struct WorkerState {
  std::uint64_t last_retention = 0;
  std::uint64_t next_archive = 0;
  std::uint64_t next_share_check = 0;
  SpeakerTranscripts transcripts;
};

// Whether the recording is a finished meeting with a protocol and calendar
// attendees that ended less than 72 h before `now`.
bool recent_calendar_meeting(const records::Meta& meta, std::uint64_t now);

// One cycle: the queue, the retention clean-up with the expiry of share keys,
// the team archive's upload when it is due or the queue changed something,
// the protocol shares, then "changed" when something visible changed.
service::Task<void> worker_cycle(core::Core& core, std::filesystem::path recordings,
                                 std::filesystem::path data_dir, WorkerState& state,
                                 WorkerOutlets& outlets);

// Returns when the work notifier is notified or `rest` has passed.
service::Task<void> rest_until_woken(core::Core& core, std::chrono::milliseconds rest);

inline constexpr std::chrono::milliseconds kInterruptedNoticeDelay{2000};

// Tells the user, 2 s after the start, that a recording left by the previous
// run will be sent.
service::Task<void> interrupted_recording_notice(std::shared_ptr<WorkerOutlets> outlets);

// Cycles for ever.
service::Task<void> sync_worker(core::Core& core, std::filesystem::path recordings,
                                std::filesystem::path data_dir,
                                std::shared_ptr<WorkerOutlets> outlets);

}  // namespace palvorin::meetings
