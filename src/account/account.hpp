// The account tab's view, sign-out and deletion, and the account read that
// keeps the user's team's sharing rule fresh for the meetings.
#pragma once

#include <cstdint>
#include <optional>

#include "account/account_app.hpp"
#include "account/sign_in.hpp"
#include "records/share_setting.hpp"
#include "service/runtime.hpp"

namespace palvorin::account {

// After a failed account read the cache is dated this far back, so that the
// next read comes two minutes later at the earliest.
inline constexpr std::uint64_t kFailedReadBackdate = 480000;

// The account view of fetch_account; starts nothing else.
service::Task<AccountResult<records::AccountView>> account_state(core::Core& core);

// Signs this computer out (POST /v1/account/logout) or deletes the account
// (DELETE /v1/account). On success the installation record loses its e-mail
// (its relogin mark and token stay) and the feature refresh starts; a failure
// answers the service client's text and changes nothing.
service::Task<AccountResult<void>> account_logout(AccountApp app);
service::Task<AccountResult<void>> account_delete(AccountApp app);

// The team's sharing rule at `now` (ms since 1970): the cached one while it
// is younger than ten minutes; none without a signed-in e-mail (asking
// nothing); else read from the service. A failed read answers the cached
// rule and is not tried again for two minutes. Never fails.
service::Task<std::optional<records::Setting>> refresh_account(core::Core& core, std::uint64_t now);

// refresh_account, then "changed" when its rule differs from `previous`, the
// rule the meeting view was built with.
service::Task<void> refresh_account_task(AccountApp app, std::optional<records::Setting> previous,
                                         std::uint64_t now);

}  // namespace palvorin::account
