/*
 * Seals and opens the archive key under short codes, and makes the codes, keys and ids this needs.
 * Wrapping derives a key from the code with HKDF, encrypts with AES-256-GCM and encodes version
 * byte, nonce, ciphertext and tag as base64url text. Unwrapping goes the same way back, but
 * computes the tag with its own GHASH code and compares it before OpenSSL decrypts anything.
 * Purpose, team id and key id enter both the derivation or the associated data, so both directions
 * must be given the same values. No state is kept between calls.
 */
#include "archive/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/fatal.hpp"

namespace palvorin::archive {

namespace {

// A symbol's position is its five-bit value, so the order must not change. The same table decides
// which characters is_base32_code accepts.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// GCM's own limits, as the other parties apply them.
constexpr std::uint64_t kMaxSealedLength = std::uint64_t{1} << 36;
constexpr std::uint64_t kMaxOpenedCiphertext = kMaxSealedLength + 16;
// EVP takes int lengths: long inputs go in pieces.
constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A failing random source goes to platform::fatal instead of an error, so the makers of codes and
// keys have no failure to pass on.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) platform::fatal("archive: the random source failed");
  return out;
}

// Holds null when the allocation fails; each user tests it before the first EVP call.
CipherCtx new_cipher_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Feeds `input` through EVP_EncryptUpdate or EVP_DecryptUpdate in pieces;
// `out` null feeds associated data.
template <class Update>
bool update_in_pieces(EVP_CIPHER_CTX* ctx, Update update, unsigned char* out, std::string_view input) {
  // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. An empty input makes no call and
  // succeeds. Output is placed at the input's own offset, which fits because GCM gives one byte
  // out for each byte in.
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min(kUpdatePiece, input.size() - done);
    int len = 0;
    if (update(ctx, out ? out + done : nullptr, &len, bytes(input) + done, static_cast<int>(n)) != 1) return false;
    done += n;
  }
  return true;
}

// One GHASH block as two big-endian halves.
struct Block {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

// Takes up to 16 bytes and fills the rest with zeros, as GHASH pads a short last block. Byte 0
// lands in the top bits of `hi`, byte 8 in the top bits of `lo`.
Block load_block(const unsigned char* p, std::size_t n) {
  unsigned char b[16] = {};
  std::copy_n(p, n, b);
  Block out;
  for (int i = 0; i < 8; ++i) {
    out.hi = (out.hi << 8) | b[i];
    out.lo = (out.lo << 8) | b[8 + i];
  }
  return out;
}

// Multiplication in GF(2^128) as GCM defines it, without branches or
// table look-ups that depend on the data.
Block gf_multiply(Block x, Block h) {
  Block z;
  Block v = h;
  // Shift and add: `v` is h multiplied by one more power of x in each round, and `z` collects the
  // `v` of every round whose bit in `x` is set. GCM counts bits from the most significant end, so
  // round 0 reads the top bit of `hi`, round 64 the top bit of `lo` and round 127 its lowest.
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the mask replaces a branch on the bit.
    const std::uint64_t take = 0 - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    // The order of these three steps matters: the bit that drops out is read before `lo` is
    // shifted, and `lo` takes the lowest bit of `hi` before `hi` moves. A dropped bit is folded
    // back with GCM's reduction polynomial, x^128 + x^7 + x^2 + x + 1 in its mirrored bit order.
    const std::uint64_t carry = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (0xe100000000000000ULL & carry);
  }
  return z;
}

// The keyed parts of a GCM tag: the hash key H and the mask E(K, J0).
class GcmAuthenticator {
 public:
  // Gets both secrets from one ECB call over two blocks: the zero block encrypts to H, and the
  // nonce followed by the counter 1 encrypts to the mask. The sizes are checked first, because the
  // copy and the cipher read fixed lengths.
  static std::expected<GcmAuthenticator, std::string> set_up(std::string_view key, std::string_view nonce) {
    if (key.size() != 32 || nonce.size() != kNonceSize) return std::unexpected(std::string(kKeyInvalid));
    unsigned char in[32] = {};
    std::copy_n(bytes(nonce), kNonceSize, in + 16);
    in[31] = 1;
    unsigned char out[32 + 16];
    int len = 0;
    auto ctx = new_cipher_ctx();
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, bytes(key), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out, &len, in, sizeof in) == 1 && len == 32;
    // Empties this thread's OpenSSL error queue, so that a failure here is not taken for one of a
    // later, unrelated call.
    ERR_clear_error();
    if (!ok) return std::unexpected(std::string(kKeyInvalid));
    GcmAuthenticator a;
    a.h_ = load_block(out, 16);
    a.mask_ = load_block(out + 16, 16);
    // With H and the mask, tags for this key and nonce can be computed without the key, so the
    // buffer is wiped.
    OPENSSL_cleanse(out, sizeof out);
    return a;
  }

  // Hashes the associated data, the ciphertext and a last block with both lengths in bits, then
  // applies the mask. 20 bytes of associated data take two blocks, the second with 12 zeros, and
  // count as 160. The lengths tell such padding from real zero bytes.
  std::string tag(std::string_view aad, std::string_view ciphertext) const {
    Block y;
    absorb(y, aad);
    absorb(y, ciphertext);
    mix(y, Block{static_cast<std::uint64_t>(aad.size()) * 8, static_cast<std::uint64_t>(ciphertext.size()) * 8});
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<char>(((y.hi ^ mask_.hi) >> (56 - 8 * i)) & 0xff);
      out[8 + i] = static_cast<char>(((y.lo ^ mask_.lo) >> (56 - 8 * i)) & 0xff);
    }
    return out;
  }

 private:
  void mix(Block& y, Block b) const {
    y.hi ^= b.hi;
    y.lo ^= b.lo;
    y = gf_multiply(y, h_);
  }
  // Each call starts on a new block, so associated data and ciphertext never share one. An empty
  // input leaves `y` as it is.
  void absorb(Block& y, std::string_view data) const {
    for (std::size_t at = 0; at < data.size(); at += 16)
      mix(y, load_block(bytes(data) + at, std::min<std::size_t>(16, data.size() - at)));
  }

  Block h_;
  Block mask_;
};

// GCM decryption of a ciphertext whose tag was already checked.
std::optional<std::string> gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                       std::string_view tag, std::string_view aad) {
  std::string out(ciphertext.size(), '\0');
  // The control call takes a pointer to non-const, so it gets a copy of the tag.
  std::string expected(tag);
  int len = 0;
  auto ctx = new_cipher_ctx();
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
      update_in_pieces(ctx.get(), EVP_DecryptUpdate, nullptr, aad) &&
      update_in_pieces(ctx.get(), EVP_DecryptUpdate, bytes(out), ciphertext) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, expected.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + ciphertext.size(), &len) == 1;
  ERR_clear_error();
  if (!ok) {
    // The buffer may already hold decrypted bytes when the final tag check fails; they are wiped
    // and not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// The associated data of a key wrap: "pair" chooses the pairing form, every
// other word the recovery form.
std::string wrap_aad(std::string_view purpose, std::string_view team_id, std::uint32_t key_id) {
  return purpose == kPurposePair ? pair_aad(team_id, key_id) : recovery_aad(team_id, key_id);
}

// The purpose goes in word for word, so the same code gives different keys for pairing and for
// recovery.
std::string wrap_salt(std::string_view purpose) {
  std::string salt(kWrapSaltPrefix);
  salt += purpose;
  salt += kWrapSaltSuffix;
  return salt;
}

// The RFC 4648 encodings without padding: the input's bits, most significant
// first, in groups of `width`; a last short group is filled with zero bits.
std::string encode_bits(std::string_view input, std::string_view alphabet, int width) {
  std::string out;
  // Rounds up: 32 bytes in groups of 6 bits need (256 + 5) / 6 = 43 characters.
  out.reserve((input.size() * 8 + width - 1) / width);
  const std::uint32_t mask = (1u << width) - 1;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : input) {
    // Old bits may run out of the top of the buffer; at most width - 1 unused bits plus the 8 new
    // ones matter, and those fit.
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= width) {
      bits -= width;
      out += alphabet[(buffer >> bits) & mask];
    }
  }
  // The byte 0xff at width 6 first gives 111111, "_"; the two bits left become 110000, which is 48
  // or "w".
  if (bits > 0) out += alphabet[(buffer << (width - bits)) & mask];
  return out;
}

// Gives -1 for a character outside the alphabet. "=" is one of them, so padded text is refused.
int base64url_value(char c) {
  const auto at = kBase64UrlAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base32_encode(std::string_view input) { return encode_bits(input, kBase32Alphabet, 5); }

std::string base64url_encode(std::string_view input) { return encode_bits(input, kBase64UrlAlphabet, 6); }

// The strict reverse of base64url_encode, so that one byte string has one accepted text. "_w"
// gives 0xff with four zero bits left over; "_x" leaves 0001 and is refused. An empty text decodes
// to an empty string.
std::expected<std::string, std::string> decode_archive_blob(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidData)); };
  // One leftover character would carry only six bits: no byte ends there.
  if (text.size() % 4 == 1) return invalid();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return invalid();
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // The bits after the last whole byte must be zero in the canonical form.
  if ((buffer & ((1u << bits) - 1)) != 0) return invalid();
  return out;
}

// 10 bytes are 80 bits, exactly 16 characters with no filled-up last group; the 20 bytes of a
// recovery key give 32.
std::string new_pairing_code() { return base32_encode(random_bytes(10)); }

std::string new_recovery_key() { return base32_encode(random_bytes(20)); }

ArchiveKey new_archive_key() {
  const std::string fresh = random_bytes(32);
  ArchiveKey key;
  // Copies as many bytes as the key type holds, so the number drawn above must not be smaller than
  // that.
  std::copy_n(bytes(fresh), key.size(), key.begin());
  return key;
}

// Expects the bare form: lower case letters and the hyphens that group_code adds are refused.
bool is_base32_code(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return kBase32Alphabet.find(c) != std::string_view::npos; });
}

// "ABCDEFGHIJ" becomes "ABCD-EFGH-IJ"; no hyphen stands at the end, and an empty code stays empty.
std::string group_code(std::string_view code) {
  std::string out;
  for (std::size_t at = 0; at < code.size(); at += 4) {
    if (at > 0) out += '-';
    out += code.substr(at, 4);
  }
  return out;
}

// Puts "|" before every part, so team "t1" and key id 7 end the text with "|t1|7". Sealing and
// opening must build the same bytes, or the tag will not match.
std::string archive_aad(std::initializer_list<std::string_view> parts) {
  std::string out(kAadTag);
  for (const auto part : parts) {
    out += '|';
    out += part;
  }
  return out;
}

std::string pair_aad(std::string_view team_id, std::uint32_t key_id) {
  return archive_aad({kPurposePair, team_id, std::to_string(key_id)});
}

std::string recovery_aad(std::string_view team_id, std::uint32_t key_id) {
  return archive_aad({kPurposeRecovery, team_id, std::to_string(key_id)});
}

// Gives version byte, nonce, ciphertext and tag in this order, the layout unwrap_archive_key cuts
// apart. The nonce is drawn anew on each call, because GCM loses its protection when a nonce
// repeats under one key.
std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view plaintext,
                                                     std::string_view aad) {
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(bytes(nonce), static_cast<int>(nonce.size())) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string(kSealFailed));
  }
  auto sealed = detail::gcm_encrypt(key, nonce, plaintext, aad);
  if (!sealed) return std::unexpected(sealed.error());
  std::string blob;
  blob.reserve(1 + nonce.size() + sealed->size());
  blob += static_cast<char>(kBlobVersion);
  blob += nonce;
  blob += *sealed;
  return blob;
}

// The code is the key material, the purpose goes into the salt and the team id is HKDF's info; a
// change in any of them gives another key. The derived string is wiped once it has been copied
// into the key.
std::expected<ArchiveKey, std::string> derive_archive_key(std::string_view code,
                                                          std::string_view purpose,
                                                          std::string_view team_id) {
  std::optional<std::string> derived = detail::hkdf_sha256(wrap_salt(purpose), code, team_id, 32);
  if (!derived) return std::unexpected(std::string(kKeyInvalid));
  auto key = require_32_byte_key(*derived);
  OPENSSL_cleanse(derived->data(), derived->size());
  return key;
}

std::expected<std::string, std::string> wrap_archive_key(const ArchiveKey& key, std::string_view code,
                                                         std::string_view purpose, std::string_view team_id,
                                                         std::uint32_t key_id) {
  const auto wrap_key = derive_archive_key(code, purpose, team_id);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto blob =
      aes_gcm_seal(key_bytes(*wrap_key), key_bytes(key), wrap_aad(purpose, team_id, key_id));
  if (!blob) return std::unexpected(blob.error());
  return base64url_encode(*blob);
}

// Works in a fixed order: derive the key, decode the text, check the format, check the tag,
// decrypt. A wrong code, team or key id ends as kNoMatch, since all of them change the computed
// tag, while text that is no base64url or has another version byte gets an error of its own.
std::expected<ArchiveKey, std::string> unwrap_archive_key(std::string_view blob_text, std::string_view code,
                                                          std::string_view purpose, std::string_view team_id,
                                                          std::uint32_t key_id) {
  const auto derived = derive_archive_key(code, purpose, team_id);
  if (!derived) return std::unexpected(derived.error());
  const ArchiveKey& wrap_key = *derived;
  const std::string aad = wrap_aad(purpose, team_id, key_id);

  auto blob = decode_archive_blob(blob_text);
  if (!blob) return std::unexpected(blob.error());
  // The length comes first: reading byte 0 and the subtraction in the cuts below both need a blob
  // of at least the overhead.
  if (blob->size() < kBlobOverhead || static_cast<std::uint8_t>((*blob)[0]) != kBlobVersion)
    return std::unexpected(std::string(kUnknownFormat));

  // Nonce, ciphertext and tag are views into `blob`, which must stay unchanged until the
  // decryption is done.
  const std::string_view view(*blob);
  const auto nonce = view.substr(1, kNonceSize);
  const auto ciphertext = view.substr(1 + kNonceSize, view.size() - kBlobOverhead);
  const auto tag = view.substr(view.size() - kTagSize);

  auto authenticator = GcmAuthenticator::set_up(key_bytes(wrap_key), nonce);
  if (!authenticator) return std::unexpected(authenticator.error());
  if (ciphertext.size() > kMaxOpenedCiphertext || aad.size() > kMaxSealedLength)
    return std::unexpected(std::string(kNoMatch));
  // Nothing is decrypted until the whole tag has matched.
  const std::string computed = authenticator->tag(aad, ciphertext);
  // CRYPTO_memcmp takes the same time wherever the first difference lies; an ordinary comparison
  // would show by its duration how much of a tag was right.
  if (CRYPTO_memcmp(computed.data(), tag.data(), kTagSize) != 0) return std::unexpected(std::string(kNoMatch));

  auto plaintext = gcm_decrypt(key_bytes(wrap_key), nonce, ciphertext, tag, aad);
  if (!plaintext) return std::unexpected(std::string(kNoMatch));
  // A matching tag says nothing about the length, so a sealed text of another size still ends here
  // as kKeyInvalid. The plaintext is wiped in both cases.
  auto key = require_32_byte_key(*plaintext);
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  return key;
}

std::expected<ArchiveKey, std::string> require_32_byte_key(std::string_view input) {
  ArchiveKey key;
  if (input.size() != key.size()) return std::unexpected(std::string(kKeyInvalid));
  std::copy_n(bytes(input), key.size(), key.begin());
  return key;
}

// The same code and team id give the same id every time, so two sides can arrive at it separately.
// 16 bytes become 22 characters.
std::expected<std::string, std::string> pair_id(std::string_view pairing_code,
                                                std::string_view team_id) {
  const std::optional<std::string> derived =
      detail::hkdf_sha256(kPairIdSalt, pairing_code, team_id, 16);
  if (!derived) return std::unexpected(std::string(kKeyInvalid));
  return base64url_encode(*derived);
}

namespace detail {

std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                       std::string_view info, std::size_t length) {
  using Kdf = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  const Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), &EVP_KDF_free);
  // A failed fetch leads to a null context, which is tested before the derivation.
  const KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  // OpenSSL only reads these buffers.
  const auto octets = [](const char* key, std::string_view value) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<char*>(value.data()), value.size());
  };
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // The library refuses an info over its limit, so a long team id from the
  // service or a stored record ends here.
  if (!ctx || EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Returns the ciphertext with the tag right behind it, so the result is kTagSize longer than the
// plaintext.
std::expected<std::string, std::string> gcm_encrypt(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext, std::string_view aad) {
  auto ctx = new_cipher_ctx();
  // The sizes are tested before the init call, which reads a fixed number of bytes from both
  // pointers.
  if (key.size() != 32 || nonce.size() != kNonceSize || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string(kKeyInvalid));
  }
  if (plaintext.size() > kMaxSealedLength || aad.size() > kMaxSealedLength)
    return std::unexpected(std::string(kSealFailed));
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0;
  // GCM needs this order: associated data before plaintext, and the tag only after the final call.
  const bool ok = update_in_pieces(ctx.get(), EVP_EncryptUpdate, nullptr, aad) &&
                  update_in_pieces(ctx.get(), EVP_EncryptUpdate, bytes(out), plaintext) &&
                  EVP_EncryptFinal_ex(ctx.get(), bytes(out) + plaintext.size(), &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(out) + plaintext.size()) == 1;
  ERR_clear_error();
  if (!ok) return std::unexpected(std::string(kSealFailed));
  return out;
}

// Computes the tag without OpenSSL's GCM mode; for the same inputs it equals the one gcm_encrypt
// appends.
std::expected<std::string, std::string> gcm_tag(std::string_view key, std::string_view nonce,
                                                std::string_view ciphertext, std::string_view aad) {
  auto authenticator = GcmAuthenticator::set_up(key, nonce);
  if (!authenticator) return std::unexpected(authenticator.error());
  return authenticator->tag(aad, ciphertext);
}

}  // namespace detail

}  // namespace palvorin::archive
