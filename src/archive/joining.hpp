// Setting up a team archive, making a pairing code on a computer that holds
// the archive key, and joining another computer with such a code or with the
// recovery key.
//
// The service only ever sees wrapped keys and pair ids. The recovery key and
// the pairing code exist in memory until they are returned to be shown once;
// the archive key is kept only in the membership record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "service/api.hpp"
#include "service/runtime.hpp"
#include "store/secret_store.hpp"

namespace palvorin::archive {

inline constexpr std::string_view kNoTeamText = "Das Archiv gibt es nur im Team.";
inline constexpr std::string_view kNoMembershipText = "Dieser Computer hat das Archiv noch nicht.";
inline constexpr std::string_view kNoKeyText = "Der Schlüssel fehlt auf diesem Computer.";
inline constexpr std::string_view kCodeMismatchText = "Der Code passt nicht.";
inline constexpr std::string_view kRecoveryMismatchText =
    "Der Wiederherstellungsschlüssel passt nicht.";
inline constexpr std::string_view kEnterCodeText =
    "Bitte den Code (16 Zeichen) oder den Wiederherstellungsschlüssel (32 Zeichen) eingeben.";
// A second set-up would make a new key under the same version, which no
// computer that joins later could tell from the first one.
inline constexpr std::string_view kAlreadyOnText = "Das Archiv ist schon eingeschaltet.";

// What the archive steps work with: the service client, the installation
// entry its requests are authorised with, and the entry of the membership
// record ("archive" for the program, "archive-cli" for the command line).
struct ArchiveAccess {
  const service::ApiClient& api;
  const store::SecretEntry& install;
  store::SecretEntry membership;
};

// The program's own: Core's client and installation entry, and the entry
// "archive" beside it.
ArchiveAccess app_archive_access(const core::Core& core);

template <class T>
using ArchiveResult = std::expected<T, std::string>;

// The team and key version of the service's archive state (GET /v1/archive).
struct TeamArchive {
  std::string team_id;
  std::uint32_t key_id = 1;
};

// Whether the service's archive state says the team's archive is on.
bool archive_switched_on(const nlohmann::json& state);

// The team id is `team`.`id` when that is a text that is not empty; else the
// state names no team. The key version is `keyId` when that is a
// non-negative integer (its low 32 bits), else 1.
ArchiveResult<TeamArchive> require_team(const nlohmann::json& state);

// Makes the archive key (version 1), parks it at the service wrapped under a
// new recovery key and keeps it as this computer's membership from `since`
// (ms). Answers the recovery key in display form (39 characters).
//
// The new keys are kept in the membership entry, as a set-up not yet
// confirmed, before anything is posted. While such a record of the same team
// exists, a set-up run again finishes that one (same keys, same `since`):
// when the service's answer or the record's last write was lost, the
// service's archive then holds a key that this computer keeps. Refused when
// the service's archive is switched on with any other key; a kept set-up
// that another computer's set-up overtook is then dropped.
service::Task<ArchiveResult<std::string>> archive_setup(ArchiveAccess access, std::uint64_t since);

// Parks the archive key at the service under a new pairing code; answers the
// code in display form (19 characters). Asks the service nothing first.
service::Task<ArchiveResult<std::string>> archive_create_pairing(ArchiveAccess access);

// Takes the archive key from a typed pairing code or recovery key and keeps it
// as this computer's membership from `since` (ms), replacing any earlier one.
service::Task<ArchiveResult<void>> archive_join(ArchiveAccess access, std::string typed,
                                                std::uint64_t since);

}  // namespace palvorin::archive
