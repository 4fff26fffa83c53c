// Sealing secrets so that only the current user can open them again.
//
// The sealed form is opaque to callers: they store it as it comes and hand it
// back unchanged. Every sealed value is bound to the application's bundle
// identifier, so a value sealed for another purpose under the same key does
// not open here.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::platform {

// Bound into every sealed value as associated data.
inline constexpr std::string_view kProtectContext = "ch.orlenta.ruzazuv";

class Protector {
 public:
  virtual ~Protector() = default;
  // The sealed content, or "DPAPI: " followed by the cause.
  virtual std::expected<std::string, std::string> protect(std::string_view content) = 0;
  // The content again, or nothing when the value does not open (damaged,
  // sealed under another key, or no key available).
  virtual std::optional<std::string> unprotect(std::string_view sealed) = 0;
};

using MasterKey = std::array<unsigned char, 32>;
// Gives the master key, or the cause why there is none.
using MasterKeySource = std::function<std::expected<MasterKey, std::string>()>;

// AES-256-GCM under the key that `source` gives, with kProtectContext as
// associated data. The sealed form is a version octet, a fresh 12-octet
// nonce, the ciphertext and the 16-octet tag. The key is asked for at the
// first use and kept once it was given; a failed request is asked again.
std::shared_ptr<Protector> keyed_protector(MasterKeySource source);

// The user's master key in the Secret Service (default collection, attribute
// application = kProtectContext), created there on first use. Never prompts:
// a locked keyring or no Secret Service at all is a failure.
std::expected<MasterKey, std::string> secret_service_master_key();

// keyed_protector over secret_service_master_key.
std::shared_ptr<Protector> secret_service_protector();

}  // namespace palvorin::platform
