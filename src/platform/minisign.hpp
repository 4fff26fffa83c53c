// Minisign signatures, checked with Ed25519 (and BLAKE2b-512 for the
// prehashed form).
//
// A public key travels as the base64 of a minisign public-key file: an
// "untrusted comment: " line and the base64 of "Ed", the 8-byte key id and
// the 32-byte key. A signature travels as the base64 of a .minisig file: an
// "untrusted comment: " line, the base64 of the algorithm ("Ed": the file
// itself is signed; "ED": its BLAKE2b-512 hash is), the key id and the
// 64-byte signature, a "trusted comment: " line, and the base64 of the
// global signature over the signature and the trusted comment's text.
// Lines end with "\n" or "\r\n"; the last line end is optional.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::platform {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// Standard base64 with padding, nothing else in it; none when it is not.
std::optional<std::string> decode_base64(std::string_view text);

// The key of the base64 of a public-key file (exactly 152 characters).
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_file);

// The trusted comment's text (after "trusted comment: ") when the base64 of
// the signature file `base64_signature` is a valid signature of `content` by
// `key`, its global signature over that comment included.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view base64_signature,
                                                        std::string_view content);

}  // namespace palvorin::platform
