/*
 * Seals and opens strings with AES-256-GCM under a master key that is fetched on first use and
 * then kept. A sealed string is self-contained: version byte, nonce, ciphertext and tag, with
 * kProtectContext authenticated but not stored. KeyedProtector gets the key through key() and
 * hands it to seal or open; its mutex guards only the kept key, so the cipher work runs without
 * the lock.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <mutex>

#include "platform/protect.hpp"

namespace palvorin::platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The layout adds 1 + 12 + 16 = 29 bytes. Five bytes of content become 34, with the nonce at
// offset 1, the ciphertext at 13 and the tag at 18. Changing any size or the order makes stored
// data unreadable unless kVersion changes and open still handles the old form.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string openssl_error() {
  // Reports the oldest queued error, usually the cause, and drops the rest so that they do not
  // show up in a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "DPAPI: encryption failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string("DPAPI: ") + buf;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::expected<std::string, std::string> seal(const MasterKey& key, std::string_view content) {
  // The EVP calls take lengths as int. Subtracting the overhead keeps the sealed result within the
  // same limit, which open checks again.
  if (content.size() > static_cast<std::size_t>(INT_MAX) - kOverhead)
    return std::unexpected("DPAPI: content too large");
  std::string out(kOverhead + content.size(), '\0');
  out[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes(out) + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + content.size();
  // Each call needs a fresh nonce: GCM loses both secrecy and integrity when one is used twice
  // with the same key. Sealing the same content twice therefore gives different results.
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::unexpected(openssl_error());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // Passing a null output buffer feeds the context as additional data. Opening with a different
  // context fails the tag check.
  const auto& aad = kProtectContext;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, bytes(content), static_cast<int>(content.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return std::unexpected(openssl_error());
  }
  return out;
}

std::optional<std::string> open(const MasterKey& key, std::string_view sealed) {
  // The lower bound must come before the sizes below, as the subtraction would wrap around for
  // input shorter than 29 bytes.
  if (sealed.size() < kOverhead || static_cast<unsigned char>(sealed[0]) != kVersion ||
      sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const unsigned char* nonce = bytes(sealed) + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t body_size = sealed.size() - kOverhead;
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body_size, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  const auto& aad = kProtectContext;
  // The decrypted bytes are unverified until EVP_DecryptFinal_ex has compared the tag, so the tag
  // must be set before it and the output is returned only if every step succeeded.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1;
  // A wrong key or altered data is an expected outcome here; clearing the queue keeps it from
  // being reported by a later seal.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return out;
}

class KeyedProtector final : public Protector {
 public:
  explicit KeyedProtector(MasterKeySource source) : source_(std::move(source)) {}

  std::expected<std::string, std::string> protect(std::string_view content) override {
    auto key = this->key();
    if (!key) return std::unexpected("DPAPI: " + key.error());
    return seal(*key, content);
  }

  std::optional<std::string> unprotect(std::string_view sealed) override {
    auto key = this->key();
    if (!key) return std::nullopt;
    return open(*key, sealed);
  }

 private:
  // The key source may talk to another process: it is asked without holding
  // the lock, which guards only the kept key.
  std::expected<MasterKey, std::string> key() {
    {
      std::lock_guard lock(mutex_);
      if (key_) return *key_;
    }
    auto fetched = source_();
    // A failure is not remembered, so the next call asks the source again.
    if (!fetched) return fetched;
    std::lock_guard lock(mutex_);
    // Two threads may both find no key and fetch one. The first to store it wins and both return
    // that one, so a single key is used for the life of the object.
    if (!key_) key_ = *fetched;
    return *key_;
  }

  MasterKeySource source_;
  std::mutex mutex_;
  std::optional<MasterKey> key_;
};

}  // namespace

std::shared_ptr<Protector> keyed_protector(MasterKeySource source) {
  return std::make_shared<KeyedProtector>(std::move(source));
}

}  // namespace palvorin::platform
