/*
 * Opens a base64url text sealed with AES-256-GCM. The text is decoded to bytes, split by fixed
 * offsets and decrypted, and the plaintext is returned only once the tag has matched. Bad input
 * and a failed check both give an empty optional.
 */
#include "test_support/sealed.hpp"

#include <memory>

#include <openssl/evp.h>

namespace palvorin::testing {

namespace {

// Takes text without padding; "=" is refused like any other foreign character. Bits left over at
// the end are dropped: "AQ" carries 12 bits, giving the byte 0x01 and four spare bits.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> open_sealed(std::string_view key, std::string_view blob_text,
                                       std::string_view aad) {
  const auto blob = base64url_decode(blob_text);
  // 29 is the leading byte, 12 of nonce and 16 of tag, so an empty plaintext still passes. A blob
  // of 34 bytes has its ciphertext at 13 to 17 and its tag at 18 to 33.
  if (!blob || key.size() != 32 || blob->size() < 29 || (*blob)[0] != 0x01) return std::nullopt;
  const std::string_view all(*blob);
  const std::string_view nonce = all.substr(1, 12);
  const std::string_view cipher = all.substr(13, all.size() - 29);
  std::string tag(all.substr(all.size() - 16));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int len = 0;
  unsigned char rest[16];
  // The order matters: key and nonce, then the additional data (null output), then the ciphertext,
  // and the tag before the final call, which verifies it.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &len) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace palvorin::testing
