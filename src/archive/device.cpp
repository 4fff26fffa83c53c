/*
 * Keeps an entry's single record, which is either a membership or an unconfirmed set-up. The two
 * state-specific readers share read_team_record and split on setupRecovery, so a given record
 * satisfies only one of them. Writes go through save_team_record, which replaces the record whole.
 */
#include "archive/device.hpp"

#include <algorithm>
#include <mutex>

namespace palvorin::archive {

std::optional<Device> read_team_record(const store::SecretEntry& entry) {
  auto device = store::read_secret_record<Device>(entry.provider(), entry.name());
  if (!device || device->teamId.empty()) return std::nullopt;
  return device;
}

std::optional<Device> read_archive_settings(const store::SecretEntry& entry) {
  auto device = read_team_record(entry);
  // Keeps archive_create_pairing from handing out a key while its set-up is still unconfirmed.
  if (!device || device->setupRecovery) return std::nullopt;
  return device;
}

std::optional<Device> read_unconfirmed_setup(const store::SecretEntry& entry) {
  auto device = read_team_record(entry);
  if (!device || !device->setupRecovery) return std::nullopt;
  return device;
}

std::expected<void, std::string> save_team_record(const store::SecretEntry& entry, const Device& device) {
  return store::write_secret_record(entry.provider(), entry.name(), device);
}

std::expected<Device, std::string> save_archive_key(const store::SecretEntry& entry, std::string_view team_id,
                                                    std::uint32_t key_id, const ArchiveKey& key,
                                                    std::uint64_t since) {
  // Built from defaults, not from the stored record: leaving setupRecovery unset is what turns a
  // noted set-up into a membership.
  Device device;
  device.teamId = std::string(team_id);
  device.keyId = key_id;
  device.key = base64url_encode(key_bytes(key));
  device.since = since;
  device.shareMeetings = true;
  auto saved = save_team_record(entry, device);
  if (!saved) return std::unexpected(saved.error());
  return device;
}

std::optional<ArchiveKey> load_archive_key(const Device& device) {
  auto decoded = decode_archive_blob(device.key);
  if (!decoded) return std::nullopt;
  // 32 bytes make 43 base64url characters; text that decodes cleanly to another length fails here.
  auto key = require_32_byte_key(*decoded);
  if (!key) return std::nullopt;
  return *key;
}

std::expected<void, std::string> mark_for_resend(const store::SecretEntry& entry, std::string_view id) {
  // Held through the save, so two calls with the same id cannot both append it.
  std::lock_guard lock(entry.lock());
  auto device = read_archive_settings(entry);
  if (!device) return {};
  // With sent {a, b} and resend {b}, a is appended; b and an unknown c succeed without a write.
  if (std::ranges::find(device->sent, id) == device->sent.end() ||
      std::ranges::find(device->resend, id) != device->resend.end()) {
    return {};
  }
  device->resend.emplace_back(id);
  return save_team_record(entry, *device);
}

}  // namespace palvorin::archive
