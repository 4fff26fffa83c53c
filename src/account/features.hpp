// The refresh of what the service grants this installation (GET /v1/me): the
// Swiss node and its offer in the installation record, the team's snippets
// in team-snippets.json. It runs detached, never blocks a command and never
// shows a failure; on success the main window reads its state again.
//
// It runs at the set-up, after a sign-in, a sign-out or a deletion, and
// after a new dictation that the service did not take. There is no timer.
#pragma once

#include "account/account_app.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

// The task's body: the lookup, what it stores, then "changed". A failed
// lookup ends it without any effect.
service::Task<void> refresh_features(AccountApp app);

// Starts refresh_features on the app's runtime and returns at once.
void spawn_refresh_features(AccountApp app);

}  // namespace palvorin::account
