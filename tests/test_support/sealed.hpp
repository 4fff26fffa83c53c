// Opens a sealed blob of the team archive the way another member computer
// would: base64url text, version byte 0x01, 12-byte nonce, AES-256-GCM
// ciphertext and 16-byte tag. Written apart from the program's own sealing,
// so that a test of a sealed item checks the format, not the code that made
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palvorin::testing {

// The plaintext, or none when the text is no such blob or does not open with
// this 32-byte key and associated data.
std::optional<std::string> open_sealed(std::string_view key, std::string_view blob_text,
                                       std::string_view aad);

}  // namespace palvorin::testing
