/*
 * Decodes a minisign public key and checks a detached minisign signature over some content with
 * OpenSSL. Key and signature files both arrive wrapped in an outer Base64 layer, so each goes
 * through decode_base64 once as a whole, is split by lines_of, and then has its payload lines
 * decoded again. The key from parse_minisign_key is passed to verify_minisign, which checks
 * structure first, then the key id, then the signature over the content, and last the one over the
 * trusted comment. Any failure ends the check with a message for the user, and only a comment that
 * passed everything is returned.
 */
#include "platform/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace palvorin::platform {

namespace {

constexpr std::size_t kKeyFileBase64 = 152;
constexpr std::size_t kIdSize = 8;
constexpr std::size_t kSignatureSize = 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file: "\n" or "\r\n" ends a line, and the end of
// the text may end the last one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, so the decoded file must outlive them. A final newline
  // adds no empty line, but a blank line in between counts: "a\r\nb\n" gives two lines, "a\n\nb"
  // three. The callers rely on this when they demand an exact number of lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_valid(const MinisignKey& key, std::string_view signature, std::string_view message) {
  using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  // Ed25519 hashes internally, so no digest is named and the message goes through the one-shot
  // EVP_DigestVerify. Only a result of 1 means valid; a mismatch (0) and an error (negative) both
  // come out as false.
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view content) {
  // The buffer starts at OpenSSL's largest digest size and is cut to the size actually written,
  // since the whole string is later used as the signed message.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr),
                                                     &EVP_MD_free);
  if (!md ||
      EVP_Digest(content.data(), content.size(), reinterpret_cast<unsigned char*>(out.data()),
                 &size, md.get(), nullptr) != 1)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes and yields an empty string, so callers must check the decoded size
  // themselves. Line breaks and spaces are refused like any other foreign character.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("=="))
    padding = 2;
  else if (text.ends_with('='))
    padding = 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      // Padding is accepted only in the last places of the last group. A '=' anywhere else reaches
      // base64_value, which returns -1, and the text is refused.
      if (last && j >= 4 - padding) {
        if (c != '=') return std::nullopt;
      } else if ((v = base64_value(c)) < 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // With "TQ==" the group is 0x4D0000, padding is 2, and one byte, 0x4D ("M"), is taken. "TR=="
    // would give 0x4D1000, whose low 16 bits are not zero, so it is refused.
    const std::size_t take = last ? 3 - padding : 3;
    // Bits below the last byte must be zero, so that one text means one value.
    if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
    for (std::size_t k = 0; k < take; ++k)
      out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
  }
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_file) {
  const std::string bad = "Der öffentliche Schlüssel der Updates ist ungültig";
  if (base64_file.size() != kKeyFileBase64) return std::unexpected(bad + " (Länge).");
  const auto file = decode_base64(base64_file);
  if (!file) return std::unexpected(bad + " (kein Base64).");
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(bad + " (Aufbau der Datei).");
  // The decoded line holds two bytes of algorithm, eight of key id and 32 of key, 42 in all. The
  // exact size check keeps both copies below inside the buffer.
  const auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + kIdSize + 32 || !raw->starts_with("Ed"))
    return std::unexpected(bad + " (Schlüsselzeile).");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kIdSize);
  std::memcpy(key.key.data(), raw->data() + 2 + kIdSize, key.key.size());
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view base64_signature,
                                                        std::string_view content) {
  const std::string unreadable = "Die Signatur des Updates ist nicht lesbar";
  const auto file = decode_base64(base64_signature);
  if (!file) return std::unexpected(unreadable + " (kein Base64).");
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(unreadable + " (Aufbau der Datei).");
  const auto signature = decode_base64(lines[1]);
  // Two bytes of algorithm, eight of key id and 64 of signature make 74. The fixed offsets used
  // further down depend on this check.
  if (!signature || signature->size() != 2 + kIdSize + kSignatureSize)
    return std::unexpected(unreadable + " (Signaturzeile).");
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSignatureSize)
    return std::unexpected(unreadable + " (globale Signatur).");

  // "Ed" means the content itself was signed, "ED" that its BLAKE2b-512 digest was. The key line
  // carries "Ed" in both cases, so the choice comes from the signature alone.
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(unreadable + " (unbekanntes Verfahren).");
  // The id only tells which key was used, which allows a clearer message than a failed signature;
  // the proof is the Ed25519 check below.
  if (std::memcmp(signature->data() + 2, key.id.data(), kIdSize) != 0)
    return std::unexpected(std::string("Das Update ist mit einem anderen Schlüssel signiert."));

  const std::string_view file_signature = std::string_view(*signature).substr(2 + kIdSize);
  std::optional<std::string> hashed;
  if (algorithm == "ED") {
    hashed = blake2b_512(content);
    if (!hashed) return std::unexpected(std::string("BLAKE2b-512 ist nicht verfügbar."));
  }
  if (!ed25519_valid(key, file_signature, hashed ? std::string_view(*hashed) : content))
    return std::unexpected(std::string("Die Signatur passt nicht zum Update."));

  // The second signature covers the 64 raw bytes of the first one followed by the comment text
  // without its prefix and line ending. This ties the comment to this very signature: one moved
  // over from another signed file fails here. No prehash is applied, whichever algorithm the
  // content used.
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string signed_comment(file_signature);
  signed_comment += trusted;
  if (!ed25519_valid(key, *global, signed_comment))
    return std::unexpected(std::string("Der signierte Kommentar des Updates ist verfälscht."));
  return std::string(trusted);
}

}  // namespace palvorin::platform
