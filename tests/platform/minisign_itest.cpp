// Update signatures: made by the minisign tool and by OpenSSL in both forms,
// checked whole and with one byte changed at every place that matters.
#include <gtest/gtest.h>

#include "platform/minisign.hpp"
#include "platform/minisign_signer.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::base64;
using testing::MinisignSigner;

// The literal is split because a hex escape takes in every hex digit after it, and the E of "ELF"
// is one. The whole is 4 + 3000 + 10 = 3014 bytes.
const std::string kContent = std::string(
                                 "\x7f"
                                 "ELF",
                                 4) +
                             std::string(3000, 'x') + "the update";

// Returns the tool's exit code, or -1 when wait() yields none, so that a run without an exit code
// cannot pass for success. `err` receives both output streams, for the failure message.
int minisign(const std::vector<std::string>& args, std::string* err = nullptr) {
  testing::ChildProcess p("/usr/bin/minisign", args, {{"PATH", "/usr/bin:/bin"}});
  const auto code = p.wait(20s);
  if (err) *err = p.err() + p.out();
  return code.value_or(-1);
}

// One signed content with the key that checks it.
struct Signed {
  std::string name;
  std::string public_key;  // base64 of the key file
  std::string signature;   // base64 of the .minisig file
};

// A key pair and both kinds of signature from the minisign tool itself.
std::vector<Signed> tool_signed(const fs::path& dir) {
  const auto pub = dir / "tool.pub", sec = dir / "tool.key", file = dir / "update";
  testing::write_all(file, kContent);
  std::string err;
  // -W makes a key without a password; otherwise the tool would ask for one.
  EXPECT_EQ(minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()}, &err), 0) << err;
  EXPECT_EQ(minisign({"-S", "-s", sec.string(), "-m", file.string(), "-x",
                      (dir / "hashed.minisig").string(), "-t", "timestamp:1\tfile:update"},
                     &err),
            0)
      << err;
  // -l asks for the form that signs the content itself and not its hash. No -t is given, so the
  // trusted comment is the tool's own.
  EXPECT_EQ(minisign({"-S", "-l", "-s", sec.string(), "-m", file.string(), "-x",
                      (dir / "legacy.minisig").string()},
                     &err),
            0)
      << err;
  const std::string key = base64(testing::read_all(pub));
  return {{"tool prehashed", key, base64(testing::read_all(dir / "hashed.minisig"))},
          {"tool legacy", key, base64(testing::read_all(dir / "legacy.minisig"))}};
}

std::vector<Signed> all_signed(const fs::path& dir, const MinisignSigner& signer) {
  auto out = tool_signed(dir);
  out.push_back({"openssl prehashed", signer.public_key(), signer.sign(kContent, true)});
  out.push_back({"openssl legacy", signer.public_key(), signer.sign(kContent, false)});
  return out;
}

// value() throws on text that does not decode, so this is only for input known to be good.
std::string decoded(const std::string& b64) {
  return decode_base64(b64).value();
}

// The lines of a .minisig file, without their ends.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last line feed is dropped, so a file that ends in one gives no empty line at
  // the end, and joined() restores it exactly.
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(file.substr(start, end - start));
  return out;
}

std::string joined(const std::vector<std::string>& l, const char* end = "\n") {
  std::string out;
  for (const auto& line : l) out += line + end;
  return out;
}

// Flips one bit of the decoded base64 line `index` at byte `at`.
std::string flip_in_line(const std::string& signature, std::size_t index, std::size_t at) {
  auto l = lines(decoded(signature));
  std::string raw = decoded(l[index]);
  raw[at] = static_cast<char>(raw[at] ^ 0x01);
  // Encoding the changed bytes again keeps the base64 valid at both levels, so a refusal comes
  // from the changed byte and not from broken encoding.
  l[index] = base64(raw);
  return base64(joined(l));
}

TEST(Minisign, GoodSignaturesOfBothToolsAndFormsHold) {
  testing::TempDir dir;
  MinisignSigner signer;
  for (const auto& s : all_signed(dir.path(), signer)) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.public_key.size(), 152u);
    const auto key = parse_minisign_key(s.public_key);
    ASSERT_TRUE(key) << key.error();
    const auto ok = verify_minisign(*key, s.signature, kContent);
    EXPECT_TRUE(ok) << ok.error();
    // Windows line ends in the signature file change nothing.
    auto crlf = lines(decoded(s.signature));
    EXPECT_TRUE(verify_minisign(*key, base64(joined(crlf, "\r\n")), kContent));
  }
}

// Our test signatures are what the tool itself accepts, so that the tests
// built on them show real minisign files.
TEST(Minisign, TheToolAcceptsTheTestSignatures) {
  testing::TempDir dir;
  MinisignSigner signer;
  testing::write_all(dir.path() / "update", kContent);
  testing::write_all(dir.path() / "key.pub", signer.public_key_file());
  for (bool prehashed : {true, false}) {
    // Verification is given no signature path, so the tool looks for the file's name with
    // ".minisig" added. Each round overwrites that file with the other form.
    testing::write_all(dir.path() / "update.minisig", signer.signature_file(kContent, prehashed));
    std::string err;
    EXPECT_EQ(minisign({"-V", "-p", (dir.path() / "key.pub").string(), "-m",
                        (dir.path() / "update").string()},
                       &err),
              0)
        << (prehashed ? "prehashed: " : "legacy: ") << err;
  }
}

TEST(Minisign, EveryChangedByteIsRefused) {
  testing::TempDir dir;
  MinisignSigner signer;
  std::string changed_content = kContent;
  // Index 1000 lies in the run of x, so one "x" becomes "X" and the length stays the same.
  changed_content[1000] ^= 0x20;
  for (const auto& s : all_signed(dir.path(), signer)) {
    SCOPED_TRACE(s.name);
    const auto key = parse_minisign_key(s.public_key).value();
    auto trusted = lines(decoded(s.signature));
    // The trusted comment is plain text, so it is changed in place. The global signature covers
    // the file signature followed by this comment, which is why the change is noticed.
    trusted[2].back() ^= 0x01;
    auto other_id = lines(decoded(s.signature));
    // The signature line decodes to 2 bytes of algorithm, 8 of key id and 64 of signature, so 2 +
    // 8 + 20 falls in the signature and 2 + 3 in the id. Flipping the lowest bit of byte 1 turns
    // "ED" into "EE" and "Ed" into "Ee", so neither form becomes the other. The expected text
    // shows which check refused.
    const struct {
      const char* what;
      std::string signature;
      std::string content;
      const char* error;
    } cases[] = {
        {"a byte of the file", s.signature, changed_content, "passt nicht"},
        {"a byte of the signature", flip_in_line(s.signature, 1, 2 + 8 + 20), kContent,
         "passt nicht"},
        {"the key id", flip_in_line(s.signature, 1, 2 + 3), kContent, "anderen Schlüssel"},
        {"the trusted comment", base64(joined(trusted)), kContent, "verfälscht"},
        {"the global signature", flip_in_line(s.signature, 3, 40), kContent, "verfälscht"},
        {"the algorithm", flip_in_line(s.signature, 1, 1), kContent, "nicht lesbar"},
    };
    for (const auto& c : cases) {
      const auto result = verify_minisign(key, c.signature, c.content);
      ASSERT_FALSE(result) << c.what;
      EXPECT_NE(result.error().find(c.error), std::string::npos)
          << c.what << ": " << result.error();
    }
  }
}

TEST(Minisign, AnotherKeyIsRefusedByItsId) {
  MinisignSigner signer, other;
  const auto key = parse_minisign_key(other.public_key()).value();
  const auto result = verify_minisign(key, signer.sign(kContent), kContent);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("anderen Schlüssel"), std::string::npos);
  // The same id with another key is no signature of that key.
  auto impostor = key;
  // With the signer's id on the other key the id check passes, so the refusal has to come from the
  // Ed25519 check, as the different message shows.
  impostor.id = parse_minisign_key(signer.public_key()).value().id;
  const auto forged = verify_minisign(impostor, signer.sign(kContent), kContent);
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().find("passt nicht"), std::string::npos);
}

TEST(Minisign, BrokenBase64AndLinesAreUnreadable) {
  MinisignSigner signer;
  const auto key = parse_minisign_key(signer.public_key()).value();
  const std::string good = signer.sign(kContent);
  const auto l = lines(decoded(good));
  // The two short lines are cut at whole groups of four, so they are still valid base64 and fail
  // by length alone: 96 of 100 characters give 72 bytes instead of 74, and 84 of 88 give 63
  // instead of 64.
  const struct {
    const char* what;
    std::string signature;
  } cases[] = {
      {"empty", ""},
      {"a character outside base64", good.substr(0, 8) + "!" + good.substr(9)},
      {"a character short", good.substr(1)},
      {"a line break inside", good.substr(0, 40) + "\n" + good.substr(40)},
      {"plain text, not base64", decoded(good)},
      {"three lines", base64(joined({l[0], l[1], l[2]}))},
      {"five lines", base64(joined({l[0], l[1], l[2], l[3], ""}))},
      {"no untrusted comment", base64(joined({"comment: x", l[1], l[2], l[3]}))},
      {"no trusted comment", base64(joined({l[0], l[1], "comment: x", l[3]}))},
      {"signature line not base64", base64(joined({l[0], l[1] + "*", l[2], l[3]}))},
      {"signature line short", base64(joined({l[0], l[1].substr(0, 96), l[2], l[3]}))},
      {"global signature short", base64(joined({l[0], l[1], l[2], l[3].substr(0, 84)}))},
  };
  for (const auto& c : cases) {
    const auto result = verify_minisign(key, c.signature, kContent);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find("nicht lesbar"), std::string::npos)
        << c.what << ": " << result.error();
  }
}

TEST(Minisign, TheKeyIsTheBase64OfAKeyFileOf152Characters) {
  MinisignSigner signer;
  const std::string file = signer.public_key_file();
  const std::string good = signer.public_key();
  // The comment line has 55 characters. The key line encodes 2 + 8 + 32 = 42 bytes in 56. With two
  // line feeds the file is 113 bytes, and its base64 is 4 * 38 = 152 characters.
  ASSERT_EQ(good.size(), 152u);
  const auto key = parse_minisign_key(good);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->id.begin(), key->id.end()), signer.id());

  const auto key_line = lines(file)[1];
  const std::string raw = decoded(key_line);
  // The last two cases keep the full length of 152, so a length check alone would let them
  // through: 55 x's take the place of the comment, and "ED", which only signatures may carry,
  // replaces the key's "Ed".
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the key line alone", key_line},
      {"one character short", good.substr(1)},
      {"one character more", good + "="},
      {"not base64", good.substr(0, 151) + "!"},
      {"no comment line", base64(std::string(55, 'x') + "\n" + key_line + "\n")},
      {"a prehashed key", base64(lines(file)[0] + "\n" + base64("ED" + raw.substr(2)) + "\n")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_minisign_key(c.text)) << c.what;
}

TEST(Minisign, Base64IsReadStrictly) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64(""), "");
  // In "aGVsbG9=" the last three characters hold 18 bits for two bytes, and the 2 left over are
  // not zero as they are with "8". The others fail on missing, misplaced or excess padding, on a
  // blank or line feed, or on the URL alphabet's "-" and "_".
  for (const char* bad :
       {"aGVsbG8", "aGVsbG9=", "aG=k", "aGVs bG8=", "a===", "aGVsbG8=\n", "aGVsbG-_"})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

}  // namespace
}  // namespace palvorin::platform
