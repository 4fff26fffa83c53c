// Updates that come by themselves and quietly: a check shortly after the
// start and then every six hours, another when the main window opens and the
// last check is an hour old, the download of a newer version into memory,
// and its installation once the computer has been idle at three one-minute
// ticks in a row; never while a dictation or a meeting records. The user may
// ask (the tray's "updates" item, the page's link): a waiting update is then
// installed at once, or else a check runs whose outcome the bar shows.
//
// A check or an installation is asked (notices on the bar) or quiet (nothing
// shown; failures only as a line on standard error). After an installation
// the program starts again from its new file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/core.hpp"
#include "platform/env.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "service/runtime.hpp"
#include "shell/desktop.hpp"

namespace palvorin::guards {

inline constexpr std::string_view kUpdateLoadingText = "Update wird geladen \u2026";
inline constexpr std::string_view kUpdateCheckFailedText =
    "Update-Suche hat nicht geklappt. Später nochmal.";
inline constexpr std::string_view kUpdateInstallFailedText =
    "Update hat nicht geklappt. Später nochmal.";
// The tray's "updates" item once an update waits.
inline constexpr std::string_view kInstallUpdateLabel = "Update installieren und neu starten";
inline constexpr std::string_view kUpdatesItem = "updates";

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{8};
// One pass of the loop, counted from the end of the one before.
inline constexpr std::chrono::seconds kUpdateTick{60};
// Idle ticks in a row after which a waiting update goes in unasked.
inline constexpr std::uint32_t kIdleTicksToInstall = 3;
// Seconds since the start of the last check: the loop's next check, and the
// one when the main window opens.
inline constexpr std::uint64_t kUpdateCheckInterval = 21600;
inline constexpr std::uint64_t kWindowOpenCheckAge = 3600;
// While busy, a download waits in these steps, an installation in those.
inline constexpr std::chrono::seconds kDownloadBusyWait{30};
inline constexpr std::chrono::seconds kInstallBusyWait{5};

// A downloaded update that waits for its installation.
struct PendingUpdate {
  platform::UpdateOffer update;
  // The program file, its signature already checked; never changed, so an
  // installation may work on it without the lock.
  std::shared_ptr<const std::string> bytes;
  std::string version;
  // An installation of this update failed in this run.
  bool failed = false;
};

// The update state of one run, each value behind its own guard.
struct UpdateState {
  // When the most recent check began (wall clock, ms since 1970).
  core::Locked<std::optional<std::uint64_t>> last_check;
  // Once set, only replaced by a newer download; the run ends with it.
  core::Locked<std::optional<PendingUpdate>> pending_update;
  std::atomic<bool> check_running{false};
  // An installation task was started and has not failed.
  std::atomic<bool> install_running{false};
};

// What the updates reach of the running program.
struct UpdateServices {
  // The busy state, the tray's menu and the wall clock.
  core::Core& core;
  // The window "main": whether it is shown and in front, and "changed".
  platform::Shell& shell;
  // The data folder, for the marker that brings the main window back.
  std::filesystem::path data;
  // Builds the updater of every check and installation from `settings`; a
  // settings error (a refused feed address) fails each check with its text.
  platform::UpdaterFactory make_updater;
  std::expected<platform::UpdaterSettings, std::string> settings;
  // Checks and installations run as tasks on `tasks`; the updater's calls,
  // which block, on `blocking`.
  asio::any_io_executor tasks;
  asio::any_io_executor blocking;
  // A timer wait of a task.
  std::function<service::Task<void>(std::chrono::milliseconds)> wait;
  // A notice on the recording bar ("info" or "error"), of no recording.
  std::function<void(std::string_view kind, std::string text)> show_notice;
  // Starts the program again from its file; never returns in the program.
  std::function<void()> restart;
  // One line for standard error, given without its line end.
  std::function<void(std::string_view line)> error_line;
};

// The settings of this program's updater: the feed (PALVORIN_UPDATE_FEED in
// `env`, else the brand's), the built-in key, the running version and the
// program file that an installation replaces.
std::expected<platform::UpdaterSettings, std::string> program_updater_settings(
    const platform::Env& env, std::filesystem::path program);

// Writes `line` and a line end to standard error; a closed stream is no
// failure.
void write_standard_error(std::string_view line);

// The updates of one run; lives as long as the tasks it starts.
class Updates final : public shell::UpdateChecks {
 public:
  explicit Updates(UpdateServices services) : services(std::move(services)) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Starts a quiet check when the last check began an hour ago or more, or
  // none ran, or the clock went back behind it. Returns at once.
  void check_on_window_open() override;
  // A waiting update: its installation, asked. Otherwise an asked check.
  // Returns at once.
  void check_updates() override;
  // The quit's installation: the waiting update, failed or not, put in
  // place of the program on the calling thread; a failure is dropped.
  void install_waiting_update() override;

  UpdateServices services;
  UpdateState state;
};

// One check: asks the feed and, for a version that does not wait already,
// downloads it (waiting while busy) into `pending_update`, relabels the
// tray's item, says "changed" and, when asked and idle, installs it. Ends at
// once when another check runs.
service::Task<void> check_and_download_update(Updates& updates, bool asked);

// Sets `check_running`; false when a check runs already. A check started
// from a click claims it at the click, so that a second click does nothing
// however late the runtime gets to the first check's task.
bool claim_check(UpdateState& state);
// The check of check_and_download_update with `check_running` claimed
// already; clears it on every way out.
service::Task<void> run_claimed_check(Updates& updates, bool asked);

// Starts the installation task when an update waits and no installation
// task runs; returns at once.
void install_pending_update(Updates& updates, bool asked);

// The installation task: waits while busy, puts the waiting update in place
// of the program, waits again while busy (the file is replaced already),
// leaves the reopen marker when the main window is shown and restarts.
// Returns only when the installation failed (the update is then `failed`).
service::Task<void> install_update(Updates& updates, bool asked);

// The waiting update's version, none when nothing waits.
std::optional<std::string> pending_update_version(Updates& updates);

// Whether the window "main" exists and is visible.
bool main_window_shown(platform::Shell& shell);

// "<brand> ist aktuell".
std::string up_to_date_text(std::string_view brand);

// Runs for the life of the program: the first check 8 s after its start,
// then a tick a minute with the idle count, the unasked installation and a
// check every six hours.
service::Task<void> run_update_loop(Updates& updates);

// Whether `limit` whole seconds passed from `last` to `now` (ms since 1970);
// true when there is no `last` or the clock went back behind it.
bool elapsed_at_least(std::optional<std::uint64_t> last, std::uint64_t now,
                      std::uint64_t limit_seconds);

}  // namespace palvorin::guards
