// This computer's membership in a team archive: the only place where the
// archive key is kept. The record lives in a protected entry, "archive" for
// the application and "archive-cli" for the archive command line, so the two
// never share a membership.
//
// Several writers change the record by reading, changing and writing it
// whole. Each such cycle runs under the entry's lock, which every handle of
// the entry in the process shares: mark_for_resend takes it itself; other
// writers hold `entry.lock()` around their read_archive_settings and
// save_team_record, which take no lock. All of them block on file I/O and
// the protection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/crypto.hpp"
#include "records/record.hpp"
#include "store/secret_store.hpp"

namespace palvorin::archive {

inline constexpr std::string_view kArchiveEntry = "archive";
inline constexpr std::string_view kArchiveCliEntry = "archive-cli";

struct Device {
  std::string teamId;
  std::uint32_t keyId = 0;
  std::string key;  // the archive key, base64url without padding
  std::uint64_t since = 0;
  bool shareMeetings = false;
  bool dictations = false;
  std::string slackUrl;
  std::vector<std::string> sent;
  std::vector<std::string> resend;
  // Only while a set-up is not yet confirmed by the service: the recovery
  // key that its archive key is parked under, so that the set-up can be
  // finished with the same keys when its answer was lost. Such a record is
  // no membership yet.
  std::optional<std::string> setupRecovery;
  bool operator==(const Device&) const = default;
};

// The membership kept in `entry`; none when the file is missing or does not
// open or parse, when it names no team, or while it is a set-up that the
// service has not confirmed.
std::optional<Device> read_archive_settings(const store::SecretEntry& entry);

// The record of a set-up that the service has not confirmed yet: it names a
// team and holds its recovery key; else none.
std::optional<Device> read_unconfirmed_setup(const store::SecretEntry& entry);

// Whichever record the entry keeps, a membership or an unconfirmed set-up;
// none when the file is missing or does not open or parse, or names no team.
std::optional<Device> read_team_record(const store::SecretEntry& entry);

// Replaces the entry with `device`; on failure the store's text, and the
// previous file stays.
std::expected<void, std::string> save_team_record(const store::SecretEntry& entry, const Device& device);

// A new membership with the choices of a fresh one and empty lists, replacing
// any earlier record whole; the record as written.
std::expected<Device, std::string> save_archive_key(const store::SecretEntry& entry, std::string_view team_id,
                                                    std::uint32_t key_id, const ArchiveKey& key,
                                                    std::uint64_t since);

// The record's archive key; none unless `key` decodes to exactly 32 bytes.
std::optional<ArchiveKey> load_archive_key(const Device& device);

// Asks for another upload of a recording already uploaded: appends `id` to
// `resend` when it is in `sent` and not yet in `resend`. Without a membership,
// or with nothing to change, nothing is written. Takes the entry's lock.
std::expected<void, std::string> mark_for_resend(const store::SecretEntry& entry, std::string_view id);

}  // namespace palvorin::archive

namespace palvorin::records {

template <>
struct Record<archive::Device> {
  static constexpr std::string_view name = "Device";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("teamId", &archive::Device::teamId),
      field("keyId", &archive::Device::keyId),
      field("key", &archive::Device::key),
      field("since", &archive::Device::since),
      field("shareMeetings", &archive::Device::shareMeetings),
      field("dictations", &archive::Device::dictations),
      field("slackUrl", &archive::Device::slackUrl),
      field("sent", &archive::Device::sent),
      field("resend", &archive::Device::resend),
      field("setupRecovery", &archive::Device::setupRecovery).omitted(Omit::WhenNone),
  };
};

}  // namespace palvorin::records
