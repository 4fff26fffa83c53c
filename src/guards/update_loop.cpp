// When updates are looked for and when a waiting one goes in unasked: the
// loop of the whole run, the check when the main window opens, and the
// user's own request.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <limits>

#include "guards/updates.hpp"
#include "shell/windows.hpp"

namespace palvorin::guards {

namespace {

// Whether the main window exists, is visible and has the focus: the user
// is at it, so nothing restarts under their hands.
bool main_window_in_front(platform::Shell& shell) {
  platform::Window* main = shell.window(shell::kMainWindow);
  return main && main->visible() && main->has_focus();
}

std::uint32_t next_idle_ticks(std::uint32_t ticks, Updates& updates) {
  if (core::is_busy(updates.services.core)) return 0;
  if (main_window_in_front(updates.services.shell)) return 0;
  return ticks == std::numeric_limits<std::uint32_t>::max() ? ticks : ticks + 1;
}

}  // namespace

bool elapsed_at_least(std::optional<std::uint64_t> last, std::uint64_t now,
                      std::uint64_t limit_seconds) {
  if (!last || now < *last) return true;
  return (now - *last) / 1000 >= limit_seconds;
}

service::Task<void> run_update_loop(Updates& updates) {
  UpdateServices& s = updates.services;
  auto first = s.wait(kFirstUpdateCheckDelay);
  co_await std::move(first);
  auto first_check = check_and_download_update(updates, false);
  co_await std::move(first_check);

  std::uint32_t idle_ticks = 0;
  for (;;) {
    auto tick = s.wait(kUpdateTick);
    co_await std::move(tick);
    idle_ticks = next_idle_ticks(idle_ticks, updates);
    // An update whose installation failed waits for the user to ask.
    const bool install = updates.state.pending_update.with([&](std::optional<PendingUpdate>& p) {
      return p && idle_ticks >= kIdleTicksToInstall && !p->failed;
    });
    if (install) install_pending_update(updates, false);

    const auto last = updates.state.last_check.copy();
    if (elapsed_at_least(last, s.core.clock.now_millis(), kUpdateCheckInterval)) {
      auto check = check_and_download_update(updates, false);
      co_await std::move(check);
    }
  }
}

void Updates::check_on_window_open() {
  const bool due = state.last_check.with([&](std::optional<std::uint64_t>& last) {
    return elapsed_at_least(last, services.core.clock.now_millis(), kWindowOpenCheckAge);
  });
  // The check sets the time itself when it runs.
  if (due && claim_check(state))
    asio::co_spawn(services.tasks, run_claimed_check(*this, false), asio::detached);
}

void Updates::check_updates() {
  if (pending_update_version(*this)) {
    install_pending_update(*this, true);
    return;
  }
  if (claim_check(state))
    asio::co_spawn(services.tasks, run_claimed_check(*this, true), asio::detached);
}

}  // namespace palvorin::guards
