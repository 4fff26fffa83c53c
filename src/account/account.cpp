/*
 * Signs this computer out or deletes its account, and keeps the team's sharing rule in
 * core.team_share_cache fresh. Both endings run through sign_out, which asks the service first and
 * clears the local e-mail after it has agreed. refresh_account answers the rule from the cache or
 * else from GET /v1/account. spawn_team_refresh runs that read in the background, through
 * team_refresh and refresh_account_task, which calls app.changed when the rule turns out
 * different. The flag core.team_refresh_running keeps these background reads to one at a time; a
 * direct call of refresh_account does not look at it.
 */
#include "account/account.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "account/features.hpp"
#include "core/team_settings.hpp"
#include "records/json_read.hpp"
#include "service/token.hpp"
#include "store/install.hpp"

namespace palvorin::account {

namespace {

// Sign-out and deletion differ only in their request.
service::Task<AccountResult<void>> sign_out(AccountApp app, std::string method, std::string path) {
  core::Core& core = app.core;
  auto asking =
      service::api_request(core.api, core.install_entry, std::move(method), std::move(path));
  service::ApiResult<nlohmann::json> reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error().text());

  auto forgetting = service::run_blocking(core.api.blocking(), [&core](service::CancelFlag&) {
    // The installId is written back as it was, with no e-mail beside it. Without a stored record
    // there is nothing to clear, and the sign-out still counts as done.
    if (const auto record = store::stored_install(core.install_entry))
      store::update_install(core.install_entry, record->installId, std::nullopt);
    return true;
  });
  co_await std::move(forgetting);
  spawn_refresh_features(std::move(app));
  co_return AccountResult<void>();
}

}  // namespace

service::Task<AccountResult<records::AccountView>> account_state(core::Core& core) {
  auto reading = fetch_account(core);
  AccountResult<records::AccountView> view = co_await std::move(reading);
  co_return view;
}

service::Task<AccountResult<void>> account_logout(AccountApp app) {
  return sign_out(std::move(app), "POST", "/v1/account/logout");
}

service::Task<AccountResult<void>> account_delete(AccountApp app) {
  return sign_out(std::move(app), "DELETE", "/v1/account");
}

service::Task<std::optional<records::Setting>> refresh_account(core::Core& core,
                                                               std::uint64_t now) {
  // A copy, so that the cache is not held over the awaits below. A fresh entry without a rule is
  // an answer too and saves the request.
  const auto cached = core.team_share_cache.copy();
  if (cached && core::team_share_fresh(*cached, now)) co_return cached->setting;

  auto reading = service::run_blocking(core.api.blocking(), [&core](service::CancelFlag&) {
    return store::stored_install(core.install_entry);
  });
  const std::optional<records::Install> record = co_await std::move(reading);
  if (!record || !record->email) {
    core::apply_account_settings(core, std::nullopt, now);
    co_return std::nullopt;
  }

  auto asking = service::api_request_reply(core.api, core.install_entry, "GET", "/v1/account");
  service::ApiResult<service::JsonReply> reply = co_await std::move(asking);
  if (!reply) {
    // The setting is taken from the cache again and not from `cached`, which may be outdated after
    // the awaits.
    co_return core.team_share_cache.with([now](std::optional<core::TeamShareCache>& cache) {
      auto setting = cache ? cache->setting : std::nullopt;
      // At now = 1,000,000 the entry is dated 520,000 and reaches the ten-minute limit at
      // 1,120,000, two minutes on. The test keeps the unsigned subtraction from wrapping for a
      // smaller now.
      cache =
          core::TeamShareCache{now > kFailedReadBackdate ? now - kFailedReadBackdate : 0, setting};
      return setting;
    });
  }
  const std::string team = records::member_text(reply->body, "team");
  core::apply_account_settings(core, team, now);
  co_return records::parse_share_setting(team);
}

service::Task<void> refresh_account_task(AccountApp app, std::optional<records::Setting> previous,
                                         std::uint64_t now) {
  auto refreshing = refresh_account(app.core, now);
  const std::optional<records::Setting> rule = co_await std::move(refreshing);
  if (rule != previous && app.changed) app.changed();
}

namespace {

// Lets the next stale reading start a refresh again, however this one ends.
struct RefreshRunning {
  std::atomic<bool>& flag;
  ~RefreshRunning() { flag = false; }
};

service::Task<void> team_refresh(AccountApp app, std::optional<records::Setting> previous,
                                 std::uint64_t now) {
  // Set up before app is moved away: the guard refers to Core's flag, not to app, and lives in
  // this coroutine's frame until the refresh is over.
  const RefreshRunning running{app.core.team_refresh_running};
  auto refreshing = refresh_account_task(std::move(app), std::move(previous), now);
  co_await std::move(refreshing);
}

}  // namespace

void spawn_team_refresh(AccountApp app, std::optional<records::Setting> previous,
                        std::uint64_t now) {
  // exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // just one goes on.
  if (app.core.team_refresh_running.exchange(true)) return;
  // Copied first, because the argument that moves app may be evaluated before the one that names
  // the executor.
  auto tasks = app.tasks;
  asio::co_spawn(tasks, team_refresh(std::move(app), std::move(previous), now), asio::detached);
}

}  // namespace palvorin::account
