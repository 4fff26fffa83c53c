// One update check with its download, and the installation with the
// restart that follows it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdio>
#include <utility>

#include "base/brand.hpp"
#include "guards/updates.hpp"
#include "shell/pages.hpp"
#include "shell/setup.hpp"
#include "shell/windows.hpp"
#include "store/atomic_write.hpp"

namespace palvorin::guards {

namespace {

using UpdaterResult = std::expected<std::unique_ptr<platform::Updater>, std::string>;

// Settings that could not be made surface here as an ordinary error, so each check or installation
// reports them like any other failure.
UpdaterResult build_updater(Updates& updates) {
  const UpdateServices& s = updates.services;
  if (!s.settings) return std::unexpected(s.settings.error());
  return s.make_updater(*s.settings);
}

void report_failure(Updates& updates, const std::string& error) {
  updates.services.error_line("update: " + error);
}

// Clears a flag on every way out of the task that set it.
class ClearOnExit {
 public:
  // Holds a reference, so the flag must outlive the task. The flag has to be claimed already,
  // since the destructor clears it whoever set it.
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;
  ~ClearOnExit() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// Looks at the busy state once per step and returns at once when idle. Work that starts right
// after the last look is not noticed, which is why callers wait again before a later step that
// would disturb it.
service::Task<void> wait_while_busy(Updates& updates, std::chrono::milliseconds step) {
  while (core::is_busy(updates.services.core)) {
    auto wait = updates.services.wait(step);
    co_await std::move(wait);
  }
}

// What the feed offers, with the updater that asked it (for the download).
struct Checked {
  // Shared so that the download's lambda can keep its own hold on the updater that made the check.
  std::shared_ptr<platform::Updater> updater;
  std::optional<platform::UpdateOffer> offer;
};

// A copy of the waiting update for an installation, taken under its lock.
struct WaitingCopy {
  platform::UpdateOffer update;
  // Sharing the bytes means that only a pointer is copied under the lock, not the whole download.
  std::shared_ptr<const std::string> bytes;
};
std::optional<WaitingCopy> copy_waiting(UpdateState& state) {
  return state.pending_update.with(
      [](std::optional<PendingUpdate>& p) -> std::optional<WaitingCopy> {
        if (!p) return std::nullopt;
        return WaitingCopy{p->update, p->bytes};
      });
}

// Puts the copy in place of the program with an updater of its own.
std::expected<void, std::string> install_copy(Updates& updates, const WaitingCopy& waiting) {
  auto updater = build_updater(updates);
  if (!updater) return std::unexpected(std::move(updater.error()));
  return (*updater)->install(waiting.update, *waiting.bytes);
}

// The tray's "updates" item offers the installation from now on.
void offer_installation_in_tray(core::Core& core) {
  // Only the handle is taken under the lock; the label is set after the lock is released, and
  // without a tray nothing happens.
  auto tray = core.tray.with([](std::optional<core::TrayMenu>& menu) {
    return menu ? menu->tray : std::shared_ptr<platform::Tray>();
  });
  if (tray) (void)tray->set_label(kUpdatesItem, std::string(kInstallUpdateLabel));
}

}  // namespace

std::expected<platform::UpdaterSettings, std::string> program_updater_settings(
    const platform::Env& env, std::filesystem::path program) {
  auto feed = platform::update_feed_address(env, base::kUpdateFeed);
  if (!feed) return std::unexpected(std::move(feed.error()));
  return platform::UpdaterSettings{std::move(*feed), std::string(base::update_public_key()),
                                   base::kAppVersion, std::move(program)};
}

void write_standard_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

std::string up_to_date_text(std::string_view brand) {
  return std::string(brand) + " ist aktuell";
}

bool main_window_shown(platform::Shell& shell) {
  platform::Window* main = shell.window(shell::kMainWindow);
  return main && main->visible();
}

std::optional<std::string> pending_update_version(Updates& updates) {
  return updates.state.pending_update.with(
      [](std::optional<PendingUpdate>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return p->version;
      });
}

// The exchange returns the earlier value, so of several callers at once exactly one sees false and
// wins. The winner must go on to run_claimed_check, which gives the claim back.
bool claim_check(UpdateState& state) {
  return !state.check_running.exchange(true);
}

service::Task<void> check_and_download_update(Updates& updates, bool asked) {
  if (!claim_check(updates.state)) co_return;
  auto check = run_claimed_check(updates, asked);
  co_await std::move(check);
}

// Needs the claim from claim_check. Unasked checks report failures to the error line only; notices
// appear just for a check the user asked for.
service::Task<void> run_claimed_check(Updates& updates, bool asked) {
  UpdateServices& s = updates.services;
  const ClearOnExit clear(updates.state.check_running);
  // Noted before the result is known, so a failed check counts as the last one too.
  updates.state.last_check.with(
      [&](std::optional<std::uint64_t>& last) { last = s.core.clock.now_millis(); });

  // Building the updater and asking the feed may block, so both run on the blocking pool while
  // this task is suspended.
  auto ask = service::run_blocking(
      s.blocking, [&updates](service::CancelFlag&) -> std::expected<Checked, std::string> {
        auto updater = build_updater(updates);
        if (!updater) return std::unexpected(std::move(updater.error()));
        auto offer = (*updater)->check();
        if (!offer) return std::unexpected(std::move(offer.error()));
        return Checked{std::move(*updater), std::move(*offer)};
      });
  const auto checked = co_await std::move(ask);
  if (!checked) {
    report_failure(updates, checked.error());
    if (asked) s.show_notice("error", std::string(kUpdateCheckFailedText));
    co_return;
  }
  if (!checked->offer) {
    if (asked) s.show_notice("info", up_to_date_text(base::kBrandName));
    co_return;
  }
  const platform::UpdateOffer& offer = *checked->offer;
  // With nothing pending the left side is empty and equals no version, so the download goes on. A
  // version already held is not fetched twice.
  if (pending_update_version(updates) == offer.version) co_return;

  // The check never waits; only the download does, so that it does not
  // slow a recording down.
  auto idle = wait_while_busy(updates, kDownloadBusyWait);
  co_await std::move(idle);
  if (asked) s.show_notice("info", std::string(kUpdateLoadingText));

  // The lambda copies the updater handle and the offer, so both last as long as the download does.
  auto fetch =
      service::run_blocking(s.blocking, [updater = checked->updater, offer](service::CancelFlag&) {
        return updater->download(offer);
      });
  auto bytes = co_await std::move(fetch);
  if (!bytes) {
    report_failure(updates, bytes.error());
    if (asked) s.show_notice("error", std::string(kUpdateCheckFailedText));
    co_return;
  }

  // Replaces an older waiting update and starts with the failed mark cleared. An installation
  // already under way keeps the bytes it copied.
  updates.state.pending_update.with([&](std::optional<PendingUpdate>& pending) {
    pending = PendingUpdate{offer, std::make_shared<const std::string>(std::move(*bytes)),
                            offer.version, false};
  });
  offer_installation_in_tray(s.core);
  (void)shell::emit_event(s.shell, shell::kMainWindow, "changed", "null");
  // Installs at once only if the user asked and nothing is running now; otherwise the update stays
  // pending for a later call.
  if (asked && !core::is_busy(s.core)) install_pending_update(updates, true);
}

void install_pending_update(Updates& updates, bool asked) {
  // Tested before the flag is taken, so a call with nothing to install cannot leave
  // install_running set.
  if (!pending_update_version(updates)) return;
  // From here install_update owns the flag and must clear it on each way out that does not end in
  // a restart.
  if (updates.state.install_running.exchange(true)) return;
  asio::co_spawn(updates.services.tasks, install_update(updates, asked), asio::detached);
}

service::Task<void> install_update(Updates& updates, bool asked) {
  UpdateServices& s = updates.services;
  auto idle = wait_while_busy(updates, kInstallBusyWait);
  co_await std::move(idle);

  // Copied only after the wait, so an update that replaced the pending one meanwhile is the one
  // installed.
  auto waiting = copy_waiting(updates.state);
  if (!waiting) {
    updates.state.install_running.store(false);
    co_return;
  }
  auto put = service::run_blocking(s.blocking,
                                   [&updates, waiting = std::move(*waiting)](service::CancelFlag&) {
                                     return install_copy(updates, waiting);
                                   });
  const auto installed = co_await std::move(put);
  if (!installed) {
    report_failure(updates, installed.error());
    // The update stays pending with its mark, and clearing the flag below lets a later call try it
    // again.
    updates.state.pending_update.with([](std::optional<PendingUpdate>& p) {
      if (p) p->failed = true;
    });
    if (asked) s.show_notice("error", std::string(kUpdateInstallFailedText));
    updates.state.install_running.store(false);
    co_return;
  }

  // The new file is in place. A dictation or meeting that began meanwhile
  // ends first: the restart would lose it.
  auto settled = wait_while_busy(updates, kInstallBusyWait);
  co_await std::move(settled);
  // The marker has to be on disk before the restart. It depends on the window at this moment, not
  // at the start of the installation, and a failed write does not stop the restart.
  if (main_window_shown(s.shell))
    (void)store::write_file_atomically(s.data / shell::kReopenMarker, "1");
  // install_running stays set on this path, so no second installation can begin before the
  // restart.
  s.restart();
}

// Installs on the calling thread, without waiting for idle and without a restart; the result is
// dropped, and with no update pending it does nothing.
void Updates::install_waiting_update() {
  const auto waiting = copy_waiting(state);
  if (!waiting) return;
  (void)install_copy(*this, *waiting);
}

}  // namespace palvorin::guards
