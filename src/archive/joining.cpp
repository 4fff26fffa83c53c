#include "archive/joining.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "archive/crypto.hpp"
#include "archive/device.hpp"
#include "base/text.hpp"
#include "service/token.hpp"

namespace palvorin::archive {

namespace {

// Wipes a code or key from memory once it is no longer needed.
struct Wiped {
  std::string& text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};
struct WipedKey {
  ArchiveKey& key;
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The member `name` of a reply when it is a text; else the empty text.
std::string text_member(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Replaces the membership under the entry's lock, so that no other writer's
// read-modify-write of the record can write its older copy over this one.
service::Task<ArchiveResult<void>> keep_membership(const ArchiveAccess& access,
                                                   const TeamArchive& team, const ArchiveKey& key,
                                                   std::uint64_t since) {
  const store::SecretEntry& entry = access.membership;
  auto saving = service::run_blocking(access.api.blocking(), [&](service::CancelFlag&) {
    std::lock_guard lock(entry.lock());
    auto saved = save_archive_key(entry, team.team_id, team.key_id, key, since);
    return saved ? ArchiveResult<void>() : std::unexpected(std::move(saved.error()));
  });
  co_return co_await std::move(saving);
}

// The archive key and recovery key of a set-up, with the membership's start.
struct SetupKeys {
  ArchiveKey key{};
  std::string recovery;
  std::uint64_t since = 0;

  SetupKeys() = default;
  SetupKeys(const SetupKeys&) = delete;
  SetupKeys& operator=(const SetupKeys&) = delete;
  ~SetupKeys() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(recovery.data(), recovery.size());
  }

  void make(std::uint64_t start) {
    key = new_archive_key();
    recovery = new_recovery_key();
    since = start;
  }
  // The keys of an unconfirmed set-up of `team_id`; false when the record
  // belongs to another team or its keys are not whole. Wipes the record's
  // copies either way.
  bool take(Device& record, std::string_view team_id) {
    Wiped wipe_key{record.key};
    Wiped wipe_recovery{*record.setupRecovery};
    const auto stored = load_archive_key(record);
    if (record.teamId != team_id || !stored ||
        !is_base32_code(*record.setupRecovery, kRecoveryKeyLength))
      return false;
    key = *stored;
    recovery = *record.setupRecovery;
    since = record.since;
    return true;
  }
};

// Keeps the keys of a set-up that is about to be posted, as a record that is
// no membership until keep_membership replaces it.
service::Task<ArchiveResult<void>> note_setup(const ArchiveAccess& access, std::string_view team_id,
                                              const SetupKeys& keys) {
  const store::SecretEntry& entry = access.membership;
  auto saving = service::run_blocking(access.api.blocking(), [&](service::CancelFlag&) {
    Device record;
    record.teamId = std::string(team_id);
    record.keyId = 1;
    record.key = base64url_encode(key_bytes(keys.key));
    record.since = keys.since;
    record.shareMeetings = true;
    record.setupRecovery = keys.recovery;
    Wiped wipe_key{record.key};
    Wiped wipe_recovery{*record.setupRecovery};
    std::lock_guard lock(entry.lock());
    return save_team_record(entry, record);
  });
  co_return co_await std::move(saving);
}

// Drops the kept set-up of `team_id` under these keys, once the service's
// archive is known to hold another key: these can never open it.
service::Task<void> drop_setup(const ArchiveAccess& access, std::string_view team_id,
                               const SetupKeys& keys) {
  const store::SecretEntry& entry = access.membership;
  auto dropping = service::run_blocking(access.api.blocking(), [&](service::CancelFlag&) {
    std::lock_guard lock(entry.lock());
    std::optional<Device> record = read_unconfirmed_setup(entry);
    if (!record) return false;
    Wiped wipe_key{record->key};
    Wiped wipe_recovery{*record->setupRecovery};
    if (record->teamId != team_id || *record->setupRecovery != keys.recovery) return false;
    store::delete_secret_entry(entry.provider(), entry.name());
    return true;
  });
  (void)co_await std::move(dropping);
}

service::Task<ArchiveResult<TeamArchive>> ask_team(const ArchiveAccess& access,
                                                   nlohmann::json* state = nullptr) {
  auto asking = service::api_request(access.api, access.install, "GET", "/v1/archive");
  service::ApiResult<nlohmann::json> reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error().text());
  auto team = require_team(*reply);
  if (team && state) *state = std::move(*reply);
  co_return team;
}

}  // namespace

ArchiveAccess app_archive_access(const core::Core& core) {
  return {core.api, core.install_entry,
          store::SecretEntry(core.install_entry.data_folder(), core.install_entry.provider(),
                             std::string(kArchiveEntry))};
}

bool archive_switched_on(const nlohmann::json& state) {
  const auto it = state.find("enabled");
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

ArchiveResult<TeamArchive> require_team(const nlohmann::json& state) {
  const nlohmann::json* team = nullptr;
  if (state.is_object()) {
    if (const auto it = state.find("team"); it != state.end() && it->is_object()) team = &*it;
  }
  const nlohmann::json* id = nullptr;
  if (team) {
    if (const auto it = team->find("id"); it != team->end() && it->is_string()) id = &*it;
  }
  // An empty team id would give a record that reads back as no membership.
  if (!id || id->get_ref<const std::string&>().empty())
    return std::unexpected(std::string(kNoTeamText));

  TeamArchive out{id->get<std::string>(), 1};
  if (const auto it = state.find("keyId"); it != state.end() && it->is_number_unsigned())
    out.key_id = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return out;
}

service::Task<ArchiveResult<std::string>> archive_setup(ArchiveAccess access, std::uint64_t since) {
  nlohmann::json state;
  auto asking = ask_team(access, &state);
  ArchiveResult<TeamArchive> team = co_await std::move(asking);
  if (!team) co_return std::unexpected(std::move(team.error()));
  // A set-up always starts the key versions anew, whatever the service reports.
  team->key_id = 1;

  // A set-up whose answer was lost is finished with its own keys: the
  // service may hold their wrap already, and a new pair would lock the team
  // out of the archive.
  const store::SecretEntry& entry = access.membership;
  auto reading = service::run_blocking(access.api.blocking(), [&entry](service::CancelFlag&) {
    std::lock_guard lock(entry.lock());
    return read_unconfirmed_setup(entry);
  });
  std::optional<Device> unconfirmed = co_await std::move(reading);
  SetupKeys keys;
  const bool resumed = unconfirmed && keys.take(*unconfirmed, team->team_id);

  if (archive_switched_on(state)) {
    // By this set-up, or by another computer: only the parked recovery wrap
    // tells which.
    if (!resumed) co_return std::unexpected(std::string(kAlreadyOnText));
    auto fetching = service::api_request(access.api, access.install, "GET", "/v1/archive/recovery");
    service::ApiResult<nlohmann::json> fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error().text());
    auto parked = unwrap_archive_key(text_member(*fetched, "recovery"), keys.recovery,
                                     kPurposeRecovery, team->team_id, team->key_id);
    const bool ours = parked && *parked == keys.key;
    if (parked) OPENSSL_cleanse(parked->data(), parked->size());
    if (!ours) {
      auto dropping = drop_setup(access, team->team_id, keys);
      co_await std::move(dropping);
      co_return std::unexpected(std::string(kAlreadyOnText));
    }
  } else {
    if (!resumed) keys.make(since);
    auto wrapped =
        wrap_archive_key(keys.key, keys.recovery, kPurposeRecovery, team->team_id, team->key_id);
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    if (!resumed) {
      // Kept before anything is posted, so that a lost answer can be rerun.
      auto noting = note_setup(access, team->team_id, keys);
      ArchiveResult<void> noted = co_await std::move(noting);
      if (!noted) co_return std::unexpected(std::move(noted.error()));
    }
    auto posting = service::api_request(access.api, access.install, "POST", "/v1/archive/setup",
                                        nlohmann::json{{"keyId", 1}, {"recovery", *wrapped}});
    service::ApiResult<nlohmann::json> posted = co_await std::move(posting);
    if (!posted) co_return std::unexpected(posted.error().text());
  }

  auto keeping = keep_membership(access, *team, keys.key, keys.since);
  ArchiveResult<void> kept = co_await std::move(keeping);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return group_code(keys.recovery);
}

service::Task<ArchiveResult<std::string>> archive_create_pairing(ArchiveAccess access) {
  const store::SecretEntry& entry = access.membership;
  auto reading = service::run_blocking(access.api.blocking(), [&entry](service::CancelFlag&) {
    return read_archive_settings(entry);
  });
  std::optional<Device> device = co_await std::move(reading);
  if (!device) co_return std::unexpected(std::string(kNoMembershipText));
  Wiped wipe_stored{device->key};
  std::optional<ArchiveKey> key = load_archive_key(*device);
  if (!key) co_return std::unexpected(std::string(kNoKeyText));
  WipedKey wipe_key{*key};

  std::string code = new_pairing_code();
  Wiped wipe_code{code};
  auto wrapped = wrap_archive_key(*key, code, kPurposePair, device->teamId, device->keyId);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

  auto id = pair_id(code, device->teamId);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto posting = service::api_request(access.api, access.install, "POST", "/v1/archive/pair",
                                      nlohmann::json{{"blob", *wrapped}, {"id", *id}});
  service::ApiResult<nlohmann::json> posted = co_await std::move(posting);
  if (!posted) co_return std::unexpected(posted.error().text());
  co_return group_code(code);
}

service::Task<ArchiveResult<void>> archive_join(ArchiveAccess access, std::string typed,
                                                std::uint64_t since) {
  Wiped wipe_typed{typed};
  std::string code = base::strip_code_separators(typed);
  Wiped wipe_code{code};

  auto asking = ask_team(access);
  ArchiveResult<TeamArchive> team = co_await std::move(asking);
  if (!team) co_return std::unexpected(std::move(team.error()));

  ArchiveResult<ArchiveKey> key = std::unexpected(std::string(kEnterCodeText));
  if (is_base32_code(code, kPairingCodeLength)) {
    // A team whose id cannot name a pairing has no pairing this code opens.
    auto id = pair_id(code, team->team_id);
    if (!id) co_return std::unexpected(std::string(kCodeMismatchText));
    auto claiming = service::api_request(access.api, access.install, "POST",
                                         "/v1/archive/pair/claim", nlohmann::json{{"id", *id}});
    service::ApiResult<nlohmann::json> claimed = co_await std::move(claiming);
    if (!claimed) co_return std::unexpected(claimed.error().text());
    key = unwrap_archive_key(text_member(*claimed, "blob"), code, kPurposePair, team->team_id,
                             team->key_id);
    if (!key) co_return std::unexpected(std::string(kCodeMismatchText));
  } else if (is_base32_code(code, kRecoveryKeyLength)) {
    auto fetching = service::api_request(access.api, access.install, "GET", "/v1/archive/recovery");
    service::ApiResult<nlohmann::json> fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error().text());
    key = unwrap_archive_key(text_member(*fetched, "recovery"), code, kPurposeRecovery,
                             team->team_id, team->key_id);
    if (!key) co_return std::unexpected(std::string(kRecoveryMismatchText));
  } else {
    co_return std::unexpected(std::string(kEnterCodeText));
  }
  WipedKey wipe_key{*key};

  auto keeping = keep_membership(access, *team, *key, since);
  co_return co_await std::move(keeping);
}

}  // namespace palvorin::archive
