/*
 * Makes share keys and seals protocol texts with them. Keys and sealed texts leave here as
 * base64url, while seal expects the raw key bytes that key_bytes decodes from such a key.
 */
#include "archive/protocol_seal.hpp"

#include "archive/crypto.hpp"

namespace palvorin::archive {

std::string ProtocolSeal::new_key() const {
  return base64url_encode(archive::key_bytes(new_archive_key()));
}

std::optional<std::string> ProtocolSeal::key_bytes(std::string_view key) const {
  auto bytes = decode_archive_blob(key);
  // Text that does not decode and bytes of the wrong length both give none.
  if (!bytes || !require_32_byte_key(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::string, std::string> ProtocolSeal::seal(std::string_view key,
                                                           std::string_view plaintext,
                                                           std::string_view aad) const {
  auto sealed = aes_gcm_seal(key, plaintext, aad);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return base64url_encode(*sealed);
}

}  // namespace palvorin::archive
