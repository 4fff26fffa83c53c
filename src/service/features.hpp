// The account's features as the service names them (GET /v1/me): the Swiss
// node that serves the account, whether it is offered, and the snippets the
// user's team shares. The lookup stores them where the rest of the program
// reads them: the node in the installation record, the snippets in
// team-snippets.json of the entry's data folder.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/snippet.hpp"
#include "service/api.hpp"
#include "service/errors.hpp"
#include "store/secret_store.hpp"

namespace palvorin::service {

struct MeFeatures {
  std::optional<std::string> swiss;  // as the reply gave it, untrimmed
  bool swiss_offered = false;
  records::Snippets team_snippets;
};

// What a /v1/me reply says. "swiss" counts only as a string holding an
// absolute https:// address with a host: the service must not be able to send
// the token and the recordings anywhere else. "swissOffered" counts only as
// true, and is implied by a usable Swiss node. Unreadable team snippets are
// none. A reply that is not an object names none of the three.
MeFeatures read_me_reply(const nlohmann::json& reply);

// Asks GET /v1/me with the installation's credentials (a refused token is
// renewed; a pending relogin does not stop it) and stores what it says. A
// failed store is dropped; a failed lookup stores nothing.
Task<ApiResult<void>> fetch_me(const ApiClient& client, const store::SecretEntry& entry);

// Runs a fetch_me task to its end on the calling thread, for a thread of its
// own that must wait for the lookup (never one of a runtime's).
ApiResult<void> spawn_fetch_me(Task<ApiResult<void>> task);

}  // namespace palvorin::service
