// Minisign key pairs and signatures made with OpenSSL, in the files' own
// forms, for tests that need a key of their own.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace palvorin::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class MinisignSigner {
 public:
  MinisignSigner() : key_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(key);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id_.data()), static_cast<int>(id_.size())) != 1)
      throw std::runtime_error("no random bytes");
  }

  // A fixed key: its 32-byte Ed25519 seed and 8-byte key id, for a program
  // built with that key's public half.
  MinisignSigner(std::string_view seed, std::string_view id) : key_(nullptr, &EVP_PKEY_free) {
    if (seed.size() != 32 || id.size() != id_.size())
      throw std::runtime_error("a seed of 32 bytes and an id of 8");
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed.data()),
                                            seed.size()));
    if (!key_) throw std::runtime_error("Ed25519 key from seed failed");
    std::copy(id.begin(), id.end(), id_.begin());
  }

  std::string id() const { return std::string(id_.data(), id_.size()); }

  // The public-key file, and its base64 as the updater takes it.
  std::string public_key_file() const {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    // The tool names the key by its id as a little-endian number in hex.
    std::string hex;
    for (auto it = id_.rbegin(); it != id_.rend(); ++it) {
      const auto byte = static_cast<unsigned char>(*it);
      hex += "0123456789ABCDEF"[byte >> 4];
      hex += "0123456789ABCDEF"[byte & 15];
    }
    return "untrusted comment: minisign public key " + hex + "\n" +
           base64("Ed" + id() + std::string(reinterpret_cast<char*>(raw.data()), size)) + "\n";
  }
  std::string public_key() const { return base64(public_key_file()); }

  // The raw Ed25519 signature of `message`.
  std::string ed25519(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return sig;
  }

  // The .minisig file of `content`: prehashed ("ED", over BLAKE2b-512) or
  // plain ("Ed").
  std::string signature_file(
      std::string_view content, bool prehashed,
      std::string_view trusted = "timestamp:1700000000\tfile:palvorin") const {
    std::string file_sig = ed25519(prehashed ? blake2b(content) : std::string(content));
    return "untrusted comment: signature from a test key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + id() + file_sig) + "\n" +
           "trusted comment: " + std::string(trusted) + "\n" +
           base64(ed25519(file_sig + std::string(trusted))) + "\n";
  }
  // Its base64, as the feed carries it.
  std::string sign(std::string_view content, bool prehashed = true) const {
    return base64(signature_file(content, prehashed));
  }
  // The same with the trusted comment an update carries
  // ("palvorin 1.4.0 linux-x86_64").
  std::string sign_as(std::string_view content, std::string_view trusted) const {
    return base64(signature_file(content, true, trusted));
  }

  static std::string blake2b(std::string_view content) {
    std::string out(64, '\0');
    unsigned int size = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), &EVP_MD_free);
    EVP_Digest(content.data(), content.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
               md.get(), nullptr);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::array<char, 8> id_{};
};

}  // namespace palvorin::testing
