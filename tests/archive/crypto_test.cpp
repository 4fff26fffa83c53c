/*
 * Checks the archive's key handling from the bottom up: text encodings, key derivation and AES-GCM
 * against published vectors, then codes, then wrapped keys. Wrapping derives a key from a code, a
 * purpose and a team id, and seals the 32-byte archive key with it. Purpose, team and key version
 * are bound in as associated data. The sealed bytes are a version byte 0x01, a 12-byte nonce, the
 * ciphertext and a 16-byte tag, carried as base64url without padding. Unwrapping goes the other
 * way and gives a different error text for each stage that can fail, so the tests compare texts
 * and not just failure.
 */
#include "archive/crypto.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace palvorin::archive {
namespace {

// Turns pairs of hex digits into bytes. A single digit left at the end is dropped, and stoi throws
// on text that does not start with a hex digit, so a mistyped vector may stop the test instead of
// failing a comparison.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The key with bytes 00 to 1f. Since no two bytes are equal, a swapped or shifted byte shows up in
// a comparison.
ArchiveKey counting_key() {
  ArchiveKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// ------------------------------------------------------------ the standards

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  // Five bits make one character and the last one is filled up with zero bits. The 16 bits of "fo"
  // give three full characters and one leftover bit, 1 0000 = 16, which is Q.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", ""},           {"f", "MY"},          {"fo", "MZXQ"},           {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
      // One byte: the second character carries its last three bits, then two zero bits.
      {"\x07", "A4"},      {"\xff", "74"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base32_encode(in), out) << in;
}

TEST(Base64Url, Rfc4648VectorsBothWays) {
  // The last pair covers the two characters that differ from standard base64: fb ff splits into
  // 62, 63 and 1111 00 = 60, written as "-_8".
  const std::pair<std::string, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64url_encode(in), out) << out;
    EXPECT_EQ(decode_archive_blob(out), in) << out;
  }
}

TEST(Base64Url, StrictReaderRefusesEveryNonCanonicalText) {
  // Refusing unused bits that are not zero leaves one spelling for each byte string. "Zg" ends in
  // 100000 and is fine, but "Zh" ends in 100001 and would decode to the same byte. "Z" and "Zm9vY"
  // leave a single character over, whose six bits cannot fill a byte.
  for (const std::string_view text : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vY", "Zm9v+w", "Zm9v/w", "Zm 9v",
                                      "Zm9v\n", "Zm9v.", "\xc3\xa4"}) {
    EXPECT_EQ(decode_archive_blob(text), std::unexpected(std::string(kInvalidData))) << text;
  }
}

TEST(Hkdf, Rfc5869Sha256TestCases) {
  // These grow to 80 bytes each, longer than the 64-byte block of SHA-256, so a long salt has to
  // be hashed before HMAC can use it as a key.
  std::string long_ikm, long_salt, long_info;
  for (int i = 0; i < 80; ++i) {
    long_ikm += static_cast<char>(i);
    long_salt += static_cast<char>(0x60 + i);
    long_info += static_cast<char>(0xb0 + i);
  }
  const struct {
    std::string salt, ikm, info;
    std::string_view okm;
  } cases[] = {
      {unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_salt, long_ikm, long_info,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"", std::string(22, '\x0b'), "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto okm = unhex(c.okm);
    // The length asked for is taken from the expected output. The second case wants 82 bytes,
    // which takes three rounds of 32 bytes with the last one cut short.
    EXPECT_EQ(detail::hkdf_sha256(c.salt, c.ikm, c.info, okm.size()), okm) << c.okm;
  }
}

// The AES-256 cases of the GCM test vectors (96-bit nonces).
TEST(AesGcm, PublishedVectorsForSealingAndTheTagAlone) {
  const std::string_view k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  // These 60 bytes are not a multiple of the 16-byte block, so the last block is a partial one.
  // The 20 bytes of associated data are uneven in the same way.
  const std::string_view p16 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39";
  const std::string_view c16 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662";
  // The cases hold only views of this text, so it has to live as long as they do.
  const std::string zeros(64, '0');
  const struct {
    std::string_view key, nonce, plaintext, aad, ciphertext, tag;
  } cases[] = {
      {zeros, "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeros, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k16, "cafebabefacedbaddecaf888", p16, "feedfacedeadbeeffeedfacedeadbeefabaddad2", c16,
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const auto key = unhex(c.key);
    const auto nonce = unhex(c.nonce);
    const auto aad = unhex(c.aad);
    // Sealing returns the ciphertext with the tag directly behind it.
    EXPECT_EQ(detail::gcm_encrypt(key, nonce, unhex(c.plaintext), aad), unhex(c.ciphertext) + unhex(c.tag))
        << c.tag;
    // The tag function takes the ciphertext and not the plaintext, so a tag can be checked before
    // anything is decrypted.
    EXPECT_EQ(detail::gcm_tag(key, nonce, unhex(c.ciphertext), aad), unhex(c.tag)) << c.tag;
  }
}

// ------------------------------------------------------------ codes

TEST(Codes, FreshCodesHaveTheirLengthAlphabetAndGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto pairing = new_pairing_code();
    const auto recovery = new_recovery_key();
    EXPECT_TRUE(is_base32_code(pairing, kPairingCodeLength)) << pairing;
    EXPECT_TRUE(is_base32_code(recovery, kRecoveryKeyLength)) << recovery;
    const auto shown = group_code(recovery);
    // Grouping adds a bar after every four characters except at the end: 16 + 3 = 19 here and 32 +
    // 7 = 39 for the recovery key. These are ASSERTs because the loop below indexes into the text.
    ASSERT_EQ(group_code(pairing).size(), 19u);
    ASSERT_EQ(shown.size(), 39u);
    for (std::size_t at = 4; at < shown.size(); at += 5) EXPECT_EQ(shown[at], '-') << shown;
    seen.insert(pairing);
    seen.insert(recovery);
    seen.emplace(key_bytes(new_archive_key()));
  }
  // Fifty rounds add three values each, so a single repeat among codes, recovery keys and archive
  // keys would make the set smaller than 150.
  EXPECT_EQ(seen.size(), 150u);
}

TEST(Codes, GroupingCutsFoursFromTheStart) {
  // A last group that is exactly full gets no bar behind it, and a short rest simply stands alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"ABC", "ABC"}, {"ABCD", "ABCD"}, {"ABCDE", "ABCD-E"}, {"ABCDEFGHIJKLMNOP", "ABCD-EFGH-IJKL-MNOP"}};
  for (const auto& [code, shown] : cases) EXPECT_EQ(group_code(code), shown);
}

TEST(Codes, Base32CheckIsStrict) {
  // The alphabet is A to Z and 2 to 7. Lower case and the grouped form with bars are refused, so
  // typed text has to be normalised before this check. The length must match exactly too: 15 and
  // 17 characters both fail.
  const std::pair<std::string_view, bool> cases[] = {
      {"ABCDEFGHIJKLMNOP", true},  {"QRSTUVWXYZ234567", true},  {"abcdefghijklmnop", false},
      {"ABCDEFGHIJKLMNO0", false}, {"ABCDEFGHIJKLMNO1", false}, {"ABCDEFGHIJKLMNO8", false},
      {"ABCDEFGHIJKLMNO9", false}, {"ABCD-EFGH-IJKL-M", false}, {"ABCDEFGHIJKLMNO ", false},
      {"ABCDEFGHIJKLMNO", false},  {"ABCDEFGHIJKLMNOPQ", false}, {"ABCDEFGHIJKLMNO=", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_base32_code(text, 16), ok) << text;
}

// ------------------------------------------------------------ associated data, pair id

TEST(AssociatedData, TagThenPartsJoinedByBars) {
  EXPECT_EQ(archive_aad({}), "palvorin-archive-v1");
  // An empty part still adds its bar, and a bar inside a part is passed through as it is. Both
  // sides must build this text byte for byte alike, or the tag does not match.
  EXPECT_EQ(archive_aad({"item", "t|x", ""}), "palvorin-archive-v1|item|t|x|");
  EXPECT_EQ(pair_aad("t7", 1), "palvorin-archive-v1|pair|t7|1");
  // The largest 32-bit key version must be written as an unsigned decimal, not as -1.
  EXPECT_EQ(recovery_aad("t7", 4294967295u), "palvorin-archive-v1|recovery|t7|4294967295");
}

TEST(PairId, MatchesTheSharedDerivationAndDependsOnTeamAndCode) {
  // Made by an independent HKDF over the same salt, code and team.
  EXPECT_EQ(pair_id("ABCDEFGHIJKLMNOP", "t7"), "togZ_WLCoKXloA8_tnd_Lw");
  // Changing only the team or only one letter of the code has to give another id.
  EXPECT_NE(pair_id("ABCDEFGHIJKLMNOP", "t8"), pair_id("ABCDEFGHIJKLMNOP", "t7"));
  EXPECT_NE(pair_id("ABCDEFGHIJKLMNOQ", "t7"), pair_id("ABCDEFGHIJKLMNOP", "t7"));
  // 22 characters are what 16 bytes take without padding: 128 bits in steps of six.
  EXPECT_EQ(pair_id(new_pairing_code(), "t7")->size(), 22u);
}

// ------------------------------------------------------------ wrapping

constexpr std::string_view kCode = "ABCDEFGHIJKLMNOP";
constexpr std::string_view kRecovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A team id is the service's text: one longer than the derivation takes
// fails every step that derives from it with the invalid-key text, never
// the process.
TEST(Derivation, ATeamIdTooLongForTheDerivationIsAFailureValue) {
  // The limit lies somewhere from these 32768 bytes up to the 40000 below. The shorter id has to
  // keep working.
  const std::string fits(32 * 1024, 't');
  const std::string too_long(40000, 't');
  EXPECT_TRUE(derive_archive_key(kCode, "pair", fits));
  const auto refused = std::unexpected(std::string(kKeyInvalid));
  EXPECT_EQ(derive_archive_key(kCode, "pair", too_long), refused);
  EXPECT_EQ(pair_id(kCode, too_long), refused);
  EXPECT_EQ(wrap_archive_key(new_archive_key(), kRecovery, "recovery", too_long, 1), refused);
  // The blob is made properly for team t7, so opening it with the long id fails in the derivation
  // and not because of its format.
  const auto wrapped = wrap_archive_key(new_archive_key(), kRecovery, "recovery", "t7", 1);
  EXPECT_EQ(unwrap_archive_key(*wrapped, kRecovery, "recovery", too_long, 1), refused);
}

TEST(Wrap, BlobsOfAnotherPartyOpen) {
  // Sealed elsewhere with nonce a0..ab over the archive key 00..1f, team t7,
  // key version 1.
  const struct {
    std::string_view blob, code, purpose, wrap_key;
  } cases[] = {
      {"AaChoqOkpaanqKmqq2CJ7Rwgog6WIuwBQFx-1ObdaBTX-kAL8Yuq3xIFT2sXrk5bJ81PCN93xc2oWy3Nng", kCode, "pair",
       "38b11dfebf89b36fff23885bec0b58d7da181cf5e2b4372cc1e504d41990159c"},
      {"AaChoqOkpaanqKmqq6mv9HrZb5mYbgyDZGDhklYaQDDIL4FhTvRkkLotgBi7zqE0qF3gmdnPZ8hg0ptzfQ", kRecovery, "recovery",
       "9349a06fa2d9c337e2290b6e42824236a3ef7d0de634cab1d8896399f442dae9"},
  };
  for (const auto& c : cases) {
    // The derived key is compared on its own first. If only the line after it fails, the fault
    // lies in the sealing or the associated data and not in the derivation.
    EXPECT_EQ(key_bytes(derive_archive_key(c.code, c.purpose, "t7").value()), unhex(c.wrap_key))
        << c.purpose;
    EXPECT_EQ(unwrap_archive_key(c.blob, c.code, c.purpose, "t7", 1), counting_key()) << c.purpose;
  }
}

TEST(Wrap, TwoWrapsDifferAndBothOpen) {
  const auto key = new_archive_key();
  const auto a = wrap_archive_key(key, kCode, "pair", "t7", 1);
  const auto b = wrap_archive_key(key, kCode, "pair", "t7", 1);
  ASSERT_TRUE(a && b);
  // 1 + 12 + 32 + 16 = 61 bytes are 488 bits, which take 82 characters.
  EXPECT_EQ(a->size(), 82u);
  // Same key, code and team, yet the texts differ because each wrap draws its own nonce. Reusing a
  // nonce under one key would break AES-GCM.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(unwrap_archive_key(*a, kCode, "pair", "t7", 1), key);
  EXPECT_EQ(unwrap_archive_key(*b, kCode, "pair", "t7", 1), key);
}

// A wrapped key, changed and opened with the given parts.
struct UnwrapCase {
  // The defaults are exactly the parts the good blob was wrapped with. A case names only what it
  // changes, so its error can come from nothing else.
  const char* name;
  std::string (*blob)(const std::string& good);  // the decoded blob's bytes -> text to open
  std::string_view code = kCode;
  std::string_view purpose = "pair";
  std::string_view team = "t7";
  std::uint32_t key_id = 1;
  std::string_view error;  // empty: opens to the key
};

std::string as_is(const std::string& good) { return base64url_encode(good); }
// Changes a single bit of the byte at the given place, which must lie inside the blob.
std::string flip(const std::string& good, std::size_t at) {
  std::string b = good;
  b[at] = static_cast<char>(b[at] ^ 0x01);
  return base64url_encode(b);
}

TEST(Wrap, UnwrapChecksInOrder) {
  const auto key = counting_key();
  // The stages run in this order: the text is decoded, then the version byte and length are
  // checked, then the tag. 28 bytes are one short of the smallest blob, 1 + 12 + 16 = 29, so the
  // format is refused. 60 bytes pass that check and fail only at the tag. An empty text decodes
  // without error and is then an unknown format. Wrong team, version, code or purpose all give the
  // same answer as damaged bytes.
  const UnwrapCase cases[] = {
      {.name = "intact", .blob = as_is, .error = ""},
      {.name = "padded", .blob = [](const std::string& g) { return base64url_encode(g) + "=="; }, .error = kInvalidData},
      {.name = "standard alphabet", .blob = [](const std::string& g) { return base64url_encode(g) + "+"; },
       .error = kInvalidData},
      {.name = "28 bytes from 0x01",
       .blob = [](const std::string& g) { return base64url_encode(g.substr(0, 28)); },
       .error = kUnknownFormat},
      {.name = "empty", .blob = [](const std::string&) { return std::string(); }, .error = kUnknownFormat},
      {.name = "version 0x02",
       .blob = [](const std::string& g) { return base64url_encode("\x02" + g.substr(1)); },
       .error = kUnknownFormat},
      {.name = "nonce byte", .blob = [](const std::string& g) { return flip(g, 5); }, .error = kNoMatch},
      {.name = "ciphertext byte", .blob = [](const std::string& g) { return flip(g, 13); }, .error = kNoMatch},
      {.name = "tag byte", .blob = [](const std::string& g) { return flip(g, g.size() - 1); }, .error = kNoMatch},
      {.name = "shortened", .blob = [](const std::string& g) { return base64url_encode(g.substr(0, 60)); },
       .error = kNoMatch},
      {.name = "other team", .blob = as_is, .team = "t8", .error = kNoMatch},
      {.name = "other key version", .blob = as_is, .key_id = 2, .error = kNoMatch},
      {.name = "other code", .blob = as_is, .code = "ABCDEFGHIJKLMNOQ", .error = kNoMatch},
      {.name = "pairing wrap opened as recovery", .blob = as_is, .purpose = "recovery", .error = kNoMatch},
      {.name = "pairing code under another word", .blob = as_is, .purpose = "Pair", .error = kNoMatch},
  };
  const auto wrapped = wrap_archive_key(key, kCode, "pair", "t7", 1);
  ASSERT_TRUE(wrapped);
  const auto good = decode_archive_blob(*wrapped);
  ASSERT_TRUE(good);
  // The places used in the cases rest on this size: byte 5 is in the nonce, 13 is the first byte
  // of ciphertext and 60 the last of the tag.
  ASSERT_EQ(good->size(), 61u);
  for (const auto& c : cases) {
    const auto opened = unwrap_archive_key(c.blob(*good), c.code, c.purpose, c.team, c.key_id);
    if (c.error.empty()) {
      EXPECT_EQ(opened, key) << c.name;
    } else {
      EXPECT_EQ(opened, std::unexpected(std::string(c.error))) << c.name;
    }
  }
}

TEST(Wrap, RecoveryWrapDoesNotOpenAsPairing) {
  const auto key = new_archive_key();
  const auto wrapped = wrap_archive_key(key, kRecovery, "recovery", "t7", 3);
  ASSERT_TRUE(wrapped);
  // The key version 3 is part of the associated data, so it has to be given again when opening.
  // The next line changes nothing but the purpose.
  EXPECT_EQ(unwrap_archive_key(*wrapped, kRecovery, "recovery", "t7", 3), key);
  EXPECT_EQ(unwrap_archive_key(*wrapped, kRecovery, "pair", "t7", 3), std::unexpected(std::string(kNoMatch)));
}

TEST(Seal, OpenedValueMustBeAKeyOf32Bytes) {
  const ArchiveKey wrap_key = derive_archive_key(kCode, "pair", "t7").value();
  for (const std::size_t length : {0u, 31u, 33u}) {
    // The blobs are sealed with the right key and associated data, so the tag is correct and only
    // the length of the opened value is wrong. That is why the answer is the invalid-key text and
    // not the no-match one.
    const auto blob = aes_gcm_seal(key_bytes(wrap_key), std::string(length, 'k'), pair_aad("t7", 1));
    ASSERT_TRUE(blob);
    // The 29 bytes around the content are the version byte, nonce and tag. With length 0 the blob
    // has the smallest size that still passes the format check.
    EXPECT_EQ(blob->size(), length + 29);
    EXPECT_EQ(unwrap_archive_key(base64url_encode(*blob), kCode, "pair", "t7", 1),
              std::unexpected(std::string(kKeyInvalid)))
        << length;
  }
}

TEST(Seal, RefusesAKeyThatIsNot32Bytes) {
  // 16 bytes would be a proper AES-128 key, but only 32 are accepted here, so the cipher cannot be
  // weakened by a short key.
  for (const std::size_t length : {0u, 16u, 31u, 33u})
    EXPECT_EQ(aes_gcm_seal(std::string(length, 'k'), "x", ""), std::unexpected(std::string(kKeyInvalid)));
  EXPECT_EQ(require_32_byte_key(std::string(31, 'k')), std::unexpected(std::string(kKeyInvalid)));
}

// ------------------------------------------------------------ hostile input

TEST(HostileInput, RandomBlobsAndTextsNeverGiveAKey) {
  // The fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(27);
  const std::string_view noise_chars = "ABCxyz019-_=+/ .\n\xc3\xa4";
  for (int round = 0; round < 3000; ++round) {
    std::string raw(rng() % 120, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    // Purely random bytes would nearly always stop at the version byte. Setting it in about half
    // of the cases lets the longer blobs get as far as the tag.
    if (!raw.empty() && rng() % 2) raw[0] = '\x01';
    std::string text;
    // Every third round uses loose characters, some of them outside the alphabet, to try the
    // reader. The other rounds encode the random bytes properly and so try the stages behind it.
    if (round % 3 == 0) {
      text.resize(rng() % 120);
      for (auto& c : text) c = noise_chars[rng() % noise_chars.size()];
    } else {
      text = base64url_encode(raw);
    }
    EXPECT_FALSE(unwrap_archive_key(text, kCode, "pair", "t7", 1)) << text;
    // What the reader accepts is canonical: it encodes back to the same text.
    if (const auto decoded = decode_archive_blob(text)) {
      EXPECT_EQ(base64url_encode(*decoded), text);
    }
    // Whatever text was tried above, the raw bytes themselves must survive encoding and decoding,
    // the empty string included.
    EXPECT_EQ(decode_archive_blob(base64url_encode(raw)), raw);
  }
}

}  // namespace
}  // namespace palvorin::archive
