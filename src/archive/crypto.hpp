// The team archive's cryptography: archive keys, pairing codes and recovery
// keys, the wrap of an archive key under such a code, the pair id, and the
// sealed-blob format.
//
// Other member computers and the archive's web reader open the same blobs
// with the same derivations, so every constant, order and encoding here is a
// shared format. All operations are pure functions of their inputs and of the
// system's random source and may run on any thread; failures are one fixed
// German sentence each.
//
// Bytes travel as std::string / std::string_view.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::archive {

using ArchiveKey = std::array<std::uint8_t, 32>;

// The key's bytes, for the operations that take bytes.
inline std::string_view key_bytes(const ArchiveKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

inline constexpr std::string_view kInvalidData = "Ungültige Daten.";
inline constexpr std::string_view kUnknownFormat = "Unbekanntes Format.";
inline constexpr std::string_view kKeyInvalid = "Schlüssel ungültig.";
inline constexpr std::string_view kNoMatch = "Passt nicht.";
inline constexpr std::string_view kSealFailed = "Verschlüsseln ging nicht.";

inline constexpr std::string_view kPurposePair = "pair";
inline constexpr std::string_view kPurposeRecovery = "recovery";
inline constexpr std::string_view kPurposeItem = "item";

inline constexpr std::string_view kAadTag = "palvorin-archive-v1";

// The fixed pieces of the wrap salt "<prefix><purpose><suffix>". Every party
// that opens wrapped archive keys (the other member computers and the
// archive's web reader) must use exactly these pieces; changing them makes
// every wrapped key already handed out unreadable.
inline constexpr std::string_view kWrapSaltPrefix = "palvorin-archive-";
inline constexpr std::string_view kWrapSaltSuffix = "-key";
// The salt of the pair id, shared with the service's other clients.
inline constexpr std::string_view kPairIdSalt = "tobelsun-quintel-famo-zu";

inline constexpr std::size_t kPairingCodeLength = 16;
inline constexpr std::size_t kRecoveryKeyLength = 32;

// SealedBlob: version 0x01, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag.
inline constexpr std::uint8_t kBlobVersion = 0x01;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kBlobOverhead = 1 + kNonceSize + kTagSize;

// RFC 4648 base32, upper-case alphabet, no padding.
std::string base32_encode(std::string_view bytes);
// RFC 4648 base64url, no padding.
std::string base64url_encode(std::string_view bytes);
// The strict reader: only the url alphabet, no "=", a length that a padless
// encoding can have, and zero bits after the last whole byte.
std::expected<std::string, std::string> decode_archive_blob(std::string_view text);

// 10 (pairing code) or 20 (recovery key) random bytes in base32.
std::string new_pairing_code();
std::string new_recovery_key();
// A fresh archive key.
ArchiveKey new_archive_key();

// Exactly `length` bytes, every one from the base32 alphabet.
bool is_base32_code(std::string_view text, std::size_t length);
// Groups of four from the start, joined by "-".
std::string group_code(std::string_view code);

// "palvorin-archive-v1" followed by "|<part>" for each part.
std::string archive_aad(std::initializer_list<std::string_view> parts);
std::string pair_aad(std::string_view team_id, std::uint32_t key_id);
std::string recovery_aad(std::string_view team_id, std::uint32_t key_id);

// Seals `plaintext` under `key` (32 bytes) with a fresh nonce: the SealedBlob.
std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view plaintext,
                                                     std::string_view aad);

// HKDF-SHA256 of the code with the purpose's wrap salt and the team id;
// "Schlüssel ungültig." when no key can be derived (a team id longer than
// the derivation takes as its info, 32 KiB).
std::expected<ArchiveKey, std::string> derive_archive_key(std::string_view code,
                                                          std::string_view purpose,
                                                          std::string_view team_id);
// The sealed archive key as base64url text (82 characters).
std::expected<std::string, std::string> wrap_archive_key(const ArchiveKey& key, std::string_view code,
                                                         std::string_view purpose, std::string_view team_id,
                                                         std::uint32_t key_id);
std::expected<ArchiveKey, std::string> unwrap_archive_key(std::string_view blob_text, std::string_view code,
                                                          std::string_view purpose, std::string_view team_id,
                                                          std::uint32_t key_id);

std::expected<ArchiveKey, std::string> require_32_byte_key(std::string_view bytes);

// The name of a parked pairing at the service: 22 base64url characters; or
// "Schlüssel ungültig." when it cannot be derived (see derive_archive_key).
std::expected<std::string, std::string> pair_id(std::string_view pairing_code,
                                                std::string_view team_id);

// The primitives under the operations above, exposed for known-answer tests.
namespace detail {
// RFC 5869 with SHA-256; none when the library refuses the inputs.
std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                       std::string_view info, std::size_t length);
// AES-256-GCM with a given 12-byte nonce: ciphertext followed by the tag.
std::expected<std::string, std::string> gcm_encrypt(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext, std::string_view aad);
// The GCM tag of `ciphertext`, computed without decrypting anything.
std::expected<std::string, std::string> gcm_tag(std::string_view key, std::string_view nonce,
                                                std::string_view ciphertext, std::string_view aad);
}  // namespace detail

}  // namespace palvorin::archive
