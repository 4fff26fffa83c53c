/*
 * Awaits the lookup of the service's grants in a detached coroutine and signals success through
 * the app's callback.
 */
#include "account/features.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "service/features.hpp"

namespace palvorin::account {

service::Task<void> refresh_features(AccountApp app) {
  auto fetching = service::fetch_me(app.core.api, app.core.install_entry);
  const service::ApiResult<void> fetched = co_await std::move(fetching);
  if (fetched && app.changed) app.changed();
}

void spawn_refresh_features(AccountApp app) {
  // Copied first, since the call below moves app and argument order is unspecified.
  auto tasks = app.tasks;
  asio::co_spawn(tasks, refresh_features(std::move(app)), asio::detached);
}

}  // namespace palvorin::account
