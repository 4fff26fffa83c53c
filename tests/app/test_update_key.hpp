// A key pair for update tests of the whole program: `palvorin_test_key` is
// the program built with this public key in place of the project's own, so
// that a test can sign an update it accepts. Never part of the product.
#pragma once

#include <string_view>

namespace palvorin::testing {

// The Ed25519 seed and the minisign key id, as bytes.
inline constexpr std::string_view kTestUpdateSeed =
    "\x8f\xc7\x0b\x43\xf5\xb4\x4c\x92\xdb\x12\xa5\x94\x1f\x44\x22\xa7"
    "\x2c\x6c\xf3\xd7\xb5\x37\xdb\x84\xc9\xdf\x49\xbe\xbe\xdf\xbc\xcd";
inline constexpr std::string_view kTestUpdateKeyId = "PALVTEST";
// The base64 of its minisign public-key file.
inline constexpr std::string_view kTestUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTQ1MzQ1NTQ1NjRDNDE1MApSV1JRUVV4V1ZFVlRWTE"
    "NVYXJL"
    "TS9lQXplWnYvalBjTkE3WW9lM01KK3lVUGxFV2VCMmhlMHhUUQo=";

}  // namespace palvorin::testing
