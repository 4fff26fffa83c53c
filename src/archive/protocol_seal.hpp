// The protocol shares' keys and seal, on the archive's cryptography: a share
// key is an archive-sized random key and a sealed protocol is a SealedBlob,
// both as base64url without padding.
#pragma once

#include "meetings/share.hpp"

namespace palvorin::archive {

class ProtocolSeal final : public meetings::ShareSeal {
 public:
  std::string new_key() const override;
  std::optional<std::string> key_bytes(std::string_view key) const override;
  std::expected<std::string, std::string> seal(std::string_view key, std::string_view plaintext,
                                               std::string_view aad) const override;
};

}  // namespace palvorin::archive
