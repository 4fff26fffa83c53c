// What the updater reads before and after the network: the feed, the
// versions, the address rule, the feed address and the executable's header.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/brand.hpp"
#include "platform/minisign.hpp"
#include "platform/updater.hpp"

namespace palvorin::platform {
namespace {

// Keeps three outcomes apart: no value when parse_version refuses the text, otherwise whether it
// is newer than 1.3.10. So "1.3" gives nothing while "1.3.9" gives false, and a refused version
// can't pass for an old one.
std::optional<bool> update_over_1_3_10(std::string_view offered) {
  const auto v = parse_version(offered);
  if (!v) return std::nullopt;
  // The candidate goes first and the baseline second; swapping them would turn 1.3.9 into an
  // update. The baseline is dereferenced unchecked, so the literal has to stay a valid version.
  return newer_version(*v, *parse_version("1.3.10"));
}

// Numbers compare as numbers: 1.3.9 is older than 1.3.10 although it sorts later as text. A
// pre-release ranks below its own release but above earlier ones, so 1.3.11-rc.1 is an update and
// 1.3.10-rc.1 is not. Build metadata doesn't count, which makes 1.3.10+build.7 equal to the
// baseline. One lower-case v is accepted in front; leading zeros, blanks, empty identifiers and
// numbers too large for 64 bits are refused.
TEST(UpdateVersions, OnlyAStrictlyNewerVersionIsAnUpdate) {
  const struct {
    const char* offered;
    std::optional<bool> update;  // none: not a version
  } cases[] = {
      {"1.3.11", true},
      {"1.4.0", true},
      {"2.0.0", true},
      {"1.3.10", false},
      {"1.3.9", false},
      {"0.9.99", false},
      {"1.3.11-rc.1", true},
      {"1.3.10-rc.1", false},
      {"v1.3.11", true},
      {"v1.3.10", false},
      {"1.3.10+build.7", false},
      {"1.3.11+build.7", true},
      {"1.3.100", true},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"1.3", std::nullopt},
      {"1.3.10.1", std::nullopt},
      {"V1.3.11", std::nullopt},
      {"1.03.11", std::nullopt},
      {"1.3.11-", std::nullopt},
      {"1.3.11-rc..1", std::nullopt},
      {"1.3.11-01", std::nullopt},
      {"1.3.x", std::nullopt},
      {" 1.3.11", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update_over_1_3_10(c.offered), c.update) << c.offered;
}

// The order covers each precedence step: a longer identifier list beats its own prefix (alpha,
// alpha.1), a number ranks below a word (alpha.1, alpha.beta), numbers compare by value (beta.2,
// beta.11), and the plain release comes last.
TEST(UpdateVersions, PreReleasesFollowTheirPrecedence) {
  // Each one comes strictly after the one before it.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Starts at 1 because each entry is compared with its predecessor. Asking in both directions
  // also catches a comparison that says yes both ways or treats the two as equal.
  for (std::size_t i = 1; i < std::size(order); ++i) {
    const auto later = *parse_version(order[i]), earlier = *parse_version(order[i - 1]);
    EXPECT_TRUE(newer_version(later, earlier)) << order[i] << " after " << order[i - 1];
    EXPECT_FALSE(newer_version(earlier, later)) << order[i - 1] << " before " << order[i];
  }
}

// The top-level address and signature serve only when platforms has no linux-x86_64 entry. Once
// that entry exists it has to be complete: the row without a signature fails even though the top
// level offers a full pair, so an address is never joined with a signature from another place.
TEST(UpdateFeed, ThePlatformsEntryWinsOverTheTopLevel) {
  const struct {
    const char* what;
    const char* json;
    std::optional<std::pair<std::string, std::string>> url_signature;  // none: an error
    // A fragment to look for in the message, not the whole text. Rows that succeed leave it out.
    const char* error = "";
  } cases[] = {
      {"own platform entry",
       R"({"version":"1.4.0","notes":"n","pub_date":"d","url":"https://x/top","signature":"top",
           "platforms":{"windows-x86_64":{"url":"https://x/win","signature":"w"},
                        "linux-x86_64":{"url":"https://x/lin","signature":"l"}}})",
       std::pair{"https://x/lin", "l"}},
      {"top level only", R"({"version":"1.4.0","url":"https://x/top","signature":"top"})",
       std::pair{"https://x/top", "top"}},
      {"other platforms and a top level",
       R"({"version":"1.4.0","url":"https://x/top","signature":"top",
           "platforms":{"windows-x86_64":{"url":"https://x/win","signature":"w"}}})",
       std::pair{"https://x/top", "top"}},
      {"only other platforms",
       R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://x/win","signature":"w"}}})",
       std::nullopt, "kein Update für linux-x86_64"},
      {"own entry without signature",
       R"({"version":"1.4.0","url":"https://x/top","signature":"top",
           "platforms":{"linux-x86_64":{"url":"https://x/lin"}}})",
       std::nullopt, "Eintrag linux-x86_64 im Update-Feed nennt keine Signatur"},
      {"own entry without url",
       R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"l"}}})", std::nullopt,
       "Eintrag linux-x86_64 im Update-Feed nennt keine Adresse"},
      {"own entry not an object", R"({"version":"1.4.0","platforms":{"linux-x86_64":"x"}})",
       std::nullopt, "kein Objekt"},
      {"no url", R"({"version":"1.4.0","signature":"top"})", std::nullopt, "nennt keine Adresse"},
      {"empty signature", R"({"version":"1.4.0","url":"https://x/top","signature":""})",
       std::nullopt, "nennt keine Signatur"},
      {"no version", R"({"url":"https://x/top","signature":"top"})", std::nullopt,
       "nennt keine Version"},
      {"version a number", R"({"version":1.4,"url":"https://x/top","signature":"top"})",
       std::nullopt, "nennt keine Version"},
      {"bad version", R"({"version":"1.4","url":"https://x/top","signature":"top"})", std::nullopt,
       "ungültige Version: 1.4"},
      {"not JSON", "<html>", std::nullopt, "kein JSON-Objekt"},
      {"an array", R"([{"version":"1.4.0"}])", std::nullopt, "kein JSON-Objekt"},
  };
  for (const auto& c : cases) {
    const auto offer = parse_update_feed(c.json);
    if (c.url_signature) {
      // ASSERT rather than EXPECT, because the lines below dereference offer. The streamed error()
      // is evaluated only when the assertion fails, so it isn't touched on a successful result.
      ASSERT_TRUE(offer) << c.what << ": " << offer.error();
      EXPECT_EQ(offer->url, c.url_signature->first) << c.what;
      EXPECT_EQ(offer->signature, c.url_signature->second) << c.what;
      // One fixed version for the whole table, so a new accepted row has to offer 1.4.0 as well.
      EXPECT_EQ(offer->version, "1.4.0") << c.what;
    } else {
      ASSERT_FALSE(offer) << c.what;
      EXPECT_NE(offer.error().find(c.error), std::string::npos) << c.what << ": " << offer.error();
    }
  }
  // Relies on the first row, the only one that carries notes and pub_date; another row moved to
  // the front would break these checks.
  const auto full = parse_update_feed(cases[0].json).value();
  EXPECT_EQ(full.notes, "n");
  EXPECT_EQ(full.pub_date, "d");
  // The version is handed on as the feed wrote it. A leading v passes validation but isn't
  // stripped.
  EXPECT_EQ(parse_update_feed(R"({"version":"v1.4.0","url":"https://x","signature":"s"})")->version,
            "v1.4.0");
}

TEST(UpdateAddresses, HttpsOrPlainHttpToThisComputerOnly) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://www.orlenta.ch/download/linux.json", true},
      {"HTTPS://www.orlenta.ch/x", true},
      {"https://127.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080/download/linux.json", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://www.orlenta.ch/download/linux.json", false},
      {"http://10.0.0.1/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https:www.orlenta.ch", false},
      {"https:/www.orlenta.ch", false},
      {"www.orlenta.ch/download/linux.json", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_address_allowed(c.url), c.allowed) << c.url;
}

TEST(UpdateAddresses, TheFeedAddressNamesLinuxAndTheOverrideNeverFallsBack) {
  const std::string built_in(base::kUpdateFeed);
  // Pins the template itself, so that the expansion below is known to start from an address with
  // the {{target}} placeholder.
  EXPECT_EQ(built_in, "https://www.orlenta.ch/download/{{target}}.json");
  EXPECT_EQ(update_feed_address(fixed_env({}), built_in),
            "https://www.orlenta.ch/download/linux.json");
  // An override goes through the same placeholder expansion as the built-in address, and may use
  // plain http because it points to this computer.
  EXPECT_EQ(
      update_feed_address(
          fixed_env({{"PALVORIN_UPDATE_FEED", "http://127.0.0.1:9/{{target}}.json"}}), built_in),
      "http://127.0.0.1:9/linux.json");
  // A refused override is an error: the test machine never asks the real host.
  for (const char* bad : {"http://www.orlenta.ch/x.json", "", "127.0.0.1:9/x"}) {
    // A variable that is set but empty still counts as an override and is refused, unlike an
    // absent one, which selects the built-in address. The last value fails because it has no
    // scheme.
    const auto address = update_feed_address(fixed_env({{"PALVORIN_UPDATE_FEED", bad}}), built_in);
    ASSERT_FALSE(address) << bad;
    EXPECT_NE(address.error().find("PALVORIN_UPDATE_FEED"), std::string::npos) << address.error();
  }
}

TEST(UpdateSettings, TheBuiltInKeyParsesAndTheLimitsAreOurs) {
  // The length check notices a key that was cut or extended, the next line one that no longer
  // parses.
  EXPECT_EQ(base::update_public_key().size(), 152u);
  EXPECT_TRUE(parse_minisign_key(base::update_public_key()));
  const UpdateLimits limits;
  EXPECT_EQ(limits.feed_timeout, std::chrono::seconds(30));
  EXPECT_EQ(limits.stall_bytes_per_second, 1024);
  EXPECT_EQ(limits.stall_time, std::chrono::seconds(60));
}

#if defined(__x86_64__)
// The foreign machine type depends on the build, so the "another machine" row stays foreign on
// both architectures.
constexpr std::uint16_t kHere = EM_X86_64, kOther = EM_AARCH64;
#else
constexpr std::uint16_t kHere = EM_AARCH64, kOther = EM_X86_64;
#endif

// Makes a 64-byte ELF header followed by 100 zero bytes. The layout is the 64-bit one even for
// ELFCLASS32, and ELFDATA2MSB changes only the marker byte, so those rows have to be refused by
// the identification bytes and not by their length.
std::string elf(unsigned char cls, unsigned char data, std::uint16_t type, std::uint16_t machine) {
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = cls;
  h.e_ident[EI_DATA] = data;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = type;
  h.e_machine = machine;
  // The size is passed explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(100, '\0');
}

// Each refused header differs from an accepted one in a single property, so the message shows
// which check fired. ET_DYN has to pass since position-independent executables carry that type.
// The script and the zip are padded past the header size; otherwise they would fail as too short.
// The bare magic is split into two literals because \x7fE would be read as one hex escape.
TEST(UpdateInstall, OnlyAnExecutableOfThisMachineIsInstalled) {
  const struct {
    const char* what;
    std::string bytes;
    const char* error;  // empty: accepted
  } cases[] = {
      {"position-independent executable", elf(ELFCLASS64, ELFDATA2LSB, ET_DYN, kHere), ""},
      {"fixed executable", elf(ELFCLASS64, ELFDATA2LSB, ET_EXEC, kHere), ""},
      {"another machine", elf(ELFCLASS64, ELFDATA2LSB, ET_DYN, kOther), "anderer Prozessor"},
      {"32 bit", elf(ELFCLASS32, ELFDATA2LSB, ET_DYN, kHere), "nicht 64 Bit"},
      {"big-endian", elf(ELFCLASS64, ELFDATA2MSB, ET_DYN, kHere), "Bytereihenfolge"},
      {"an object file", elf(ELFCLASS64, ELFDATA2LSB, ET_REL, kHere), "nicht ausführbar"},
      {"a script", "#!/bin/sh\necho hallo\n" + std::string(100, ' '), "kein ELF"},
      {"a zip", "PK\x03\x04" + std::string(100, '\0'), "kein ELF"},
      {"a bare magic",
       "\x7f"
       "ELF",
       "zu kurz"},
      {"nothing", "", "zu kurz"},
  };
  for (const auto& c : cases) {
    const auto result = check_executable(c.bytes);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_NE(result.error().find(c.error), std::string::npos)
          << c.what << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace palvorin::platform
