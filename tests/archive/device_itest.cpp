/*
 * Checks that a team membership record survives being written to, read from and changed in a
 * protected entry of a temporary folder. Tests plant a record through save_team_record,
 * save_archive_key or as raw text, then read it back as a Device or as stored text. The handles
 * made in one test share one folder and one fake protector, so a failure switched on there reaches
 * later calls. Marks and settings changes rewrite the whole record, so each must hold the entry's
 * lock from its read to its write; the last test checks this with two threads.
 */
#include "archive/device.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/protect_fake.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::archive {
namespace {

namespace fs = std::filesystem;
using store::ProtectionProvider;
using store::SecretEntry;

// The bytes 0 to 31 encode to this text, as the saved key test shows. 32 bytes are 256 bits, which
// take 43 characters of six bits without padding.
constexpr std::string_view kKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class DeviceStore : public ::testing::Test {
 protected:
  // A fresh handle, as every caller makes its own.
  SecretEntry entry(std::string_view name = kArchiveEntry) const {
    return SecretEntry(dir_.path(), ProtectionProvider::sealed(dir_.path(), protector_), std::string(name));
  }
  void store_text(std::string_view text, std::string_view name = kArchiveEntry) const {
    ASSERT_TRUE(store::write_secret_text(entry(name).provider(), name, text));
  }
  std::optional<std::string> stored_text(std::string_view name = kArchiveEntry) const {
    return store::read_secret_text(entry(name).provider(), name);
  }
  // Both ids stand in sent and none in resend, which the marking tests rely on: an id is marked
  // only if it was sent.
  Device member() const {
    Device d;
    d.teamId = "t1";
    d.keyId = 1;
    d.key = std::string(kKey43);
    d.since = 1700000000000;
    d.shareMeetings = true;
    d.sent = {"r1", "r2"};
    return d;
  }

  testing::TempDir dir_;
  // Shared by all handles of a test, so refusals and call counts apply whichever handle does the
  // work.
  std::shared_ptr<platform::FakeProtector> protector_ = std::make_shared<platform::FakeProtector>();
};

TEST_F(DeviceStore, WritesTheIndentedFormInItsMemberOrder) {
  Device d = member();
  // The largest 32-bit and 64-bit values must come out digit for digit; a detour through a double
  // would round since.
  d.keyId = 4294967295u;
  d.since = 18446744073709551615u;
  d.slackUrl = "https://hooks.example/x";
  d.resend = {"r2"};
  ASSERT_TRUE(save_team_record(entry(), d));
  EXPECT_EQ(stored_text(),
            "{\n"
            "  \"teamId\": \"t1\",\n"
            "  \"keyId\": 4294967295,\n"
            "  \"key\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
            "  \"since\": 18446744073709551615,\n"
            "  \"shareMeetings\": true,\n"
            "  \"dictations\": false,\n"
            "  \"slackUrl\": \"https://hooks.example/x\",\n"
            "  \"sent\": [\n"
            "    \"r1\",\n"
            "    \"r2\"\n"
            "  ],\n"
            "  \"resend\": [\n"
            "    \"r2\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(read_archive_settings(entry()), d);
}

TEST_F(DeviceStore, ReadsOnlyARecordThatNamesATeam) {
  Device defaults;
  defaults.teamId = "t1";
  // A read refuses the whole record instead of repairing it: 4294967296 is one past the 32-bit
  // range and gives no membership, where cutting it down would give version 0. Unknown members and
  // trailing white space are tolerated.
  const struct {
    const char* name;
    std::string_view text;
    std::optional<Device> read;
  } cases[] = {
      {"empty object", "{}", std::nullopt},
      {"empty team", R"({"teamId": "", "keyId": 1})", std::nullopt},
      {"team only", R"({"teamId": "t1"})", defaults},
      {"unknown member", R"({"teamId": "t1", "colour": [1, {"a": 2}]})", defaults},
      {"trailing white space", "{\"teamId\": \"t1\"}\n \t", defaults},
      {"team given twice", R"({"teamId": "t1", "teamId": "t2"})", std::nullopt},
      {"text after the value", R"({"teamId": "t1"} {})", std::nullopt},
      {"key version as text", R"({"teamId": "t1", "keyId": "1"})", std::nullopt},
      {"key version too big", R"({"teamId": "t1", "keyId": 4294967296})", std::nullopt},
      {"not JSON", "teamId=t1", std::nullopt},
  };
  for (const auto& c : cases) {
    store_text(c.text);
    EXPECT_EQ(read_archive_settings(entry()), c.read) << c.name;
  }
}

TEST_F(DeviceStore, MissingOrUnopenableEntryMeansNoMembership) {
  EXPECT_EQ(read_archive_settings(entry()), std::nullopt);
  ASSERT_TRUE(save_team_record(entry(), member()));
  // The record now exists but cannot be unsealed, and the caller sees the same empty result as for
  // a missing one.
  protector_->refuse_unprotect();
  EXPECT_EQ(read_archive_settings(entry()), std::nullopt);
}

TEST_F(DeviceStore, AnExtraMemberIsLostOnTheNextWrite) {
  store_text(R"({"teamId": "t1", "sent": ["r1"], "colour": "blue"})");
  ASSERT_TRUE(mark_for_resend(entry(), "r1"));
  const auto text = stored_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("colour"), std::string::npos);
  EXPECT_EQ(read_archive_settings(entry())->resend, std::vector<std::string>{"r1"});
}

// 42 characters carry 252 bits, which is 31 bytes and four spare bits. An h at the end leaves a
// spare bit set, a g leaves them clear, so these two cases differ only in form and both fall short
// of 32 bytes.
TEST(LoadArchiveKey, OnlyAKeyOfExactly32Bytes) {
  const std::pair<std::string_view, bool> cases[] = {
      {kKey43, true},
      {"", false},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},  // padded
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh", false},    // not canonical
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", false},    // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},  // 33 bytes
  };
  for (const auto& [key, ok] : cases) {
    Device d;
    d.teamId = "t1";
    d.key = std::string(key);
    const auto loaded = load_archive_key(d);
    EXPECT_EQ(loaded.has_value(), ok) << key;
    if (loaded) {
      EXPECT_EQ(base64url_encode(key_bytes(*loaded)), key);
    }
  }
}

TEST_F(DeviceStore, MarkForResendAppendsOnlyUploadedIdsOnce) {
  const struct {
    const char* name;
    std::string_view id;
    std::vector<std::string> resend;  // afterwards
    int writes;
  } cases[] = {
      {"not uploaded", "r9", {}, 0},
      {"uploaded", "r2", {"r2"}, 1},
      {"already marked", "r2", {"r2"}, 0},
      {"another uploaded", "r1", {"r2", "r1"}, 1},
  };
  // One record serves the whole table, so the order of the cases counts: each starts from the
  // resend list the one before left.
  ASSERT_TRUE(save_team_record(entry(), member()));
  for (const auto& c : cases) {
    // Counting seals shows a needless rewrite, which the unchanged record alone would not reveal.
    const int before = protector_->protect_calls();
    EXPECT_TRUE(mark_for_resend(entry(), c.id)) << c.name;
    EXPECT_EQ(protector_->protect_calls() - before, c.writes) << c.name;
    EXPECT_EQ(read_archive_settings(entry())->resend, c.resend) << c.name;
  }
}

TEST_F(DeviceStore, MarkForResendWithoutMembershipWritesNothing) {
  EXPECT_TRUE(mark_for_resend(entry(), "r1"));
  EXPECT_FALSE(fs::exists(store::secret_entry_path(entry().provider(), kArchiveEntry)));
  // sent lists the id, yet the empty team makes this no membership, so the stored text must stay
  // as it is.
  store_text(R"({"teamId": "", "sent": ["r1"]})");
  EXPECT_TRUE(mark_for_resend(entry(), "r1"));
  EXPECT_EQ(stored_text(), R"({"teamId": "", "sent": ["r1"]})");
}

TEST_F(DeviceStore, FailedSaveKeepsThePreviousRecordAndGivesTheStoreText) {
  ASSERT_TRUE(save_team_record(entry(), member()));
  protector_->fail_protect("kein Schlüsselbund");
  EXPECT_EQ(mark_for_resend(entry(), "r1"), std::unexpected(std::string("DPAPI: kein Schlüsselbund")));
  EXPECT_EQ(save_archive_key(entry(), "t2", 1, ArchiveKey{}, 5),
            std::unexpected(std::string("DPAPI: kein Schlüsselbund")));
  EXPECT_EQ(read_archive_settings(entry()), member());
}

TEST_F(DeviceStore, SavedKeyReplacesTheWholeMembership) {
  Device old = member();
  // These choices differ from what a new membership gets, so a value left over from the old team
  // would show.
  old.dictations = true;
  old.shareMeetings = false;
  old.slackUrl = "https://hooks.example/x";
  old.resend = {"r1"};
  ASSERT_TRUE(save_team_record(entry(), old));
  ArchiveKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);

  const auto written = save_archive_key(entry(), "t2", 7, key, 1234);
  ASSERT_TRUE(written);
  Device fresh;
  fresh.teamId = "t2";
  fresh.keyId = 7;
  fresh.key = std::string(kKey43);
  fresh.since = 1234;
  fresh.shareMeetings = true;
  EXPECT_EQ(*written, fresh);
  EXPECT_EQ(read_archive_settings(entry()), fresh);
  EXPECT_EQ(load_archive_key(fresh), key);
}

TEST_F(DeviceStore, ApplicationAndCommandLineKeepSeparateMemberships) {
  ASSERT_TRUE(save_archive_key(entry(kArchiveCliEntry), "cli-team", 1, ArchiveKey{}, 1));
  EXPECT_EQ(read_archive_settings(entry(kArchiveEntry)), std::nullopt);
  ASSERT_TRUE(save_archive_key(entry(kArchiveEntry), "app-team", 1, ArchiveKey{}, 1));
  EXPECT_EQ(read_archive_settings(entry(kArchiveCliEntry))->teamId, "cli-team");
  EXPECT_EQ(read_archive_settings(entry(kArchiveEntry))->teamId, "app-team");
}

// The settings command and the resend marks each read, change and write the
// whole record, each with a handle of its own.
TEST_F(DeviceStore, ConcurrentRewritesLoseNoUpdate) {
  constexpr int kRounds = 40;
  Device start = member();
  start.sent.clear();
  for (int i = 0; i < kRounds; ++i) start.sent.push_back("r" + std::to_string(i));
  ASSERT_TRUE(save_team_record(entry(), start));

  std::thread marks([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(mark_for_resend(entry(), "r" + std::to_string(i)));
  });
  std::thread settings([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto handle = entry();
      // Held from the read to the write. Without it a mark could land in between and be
      // overwritten by the older copy. mark_for_resend works through another handle, so the lock
      // must exclude across handles.
      std::lock_guard lock(handle.lock());
      auto d = read_archive_settings(handle);
      ASSERT_TRUE(d);
      d->slackUrl += "x";
      EXPECT_TRUE(save_team_record(handle, *d));
    }
  });
  marks.join();
  settings.join();

  const auto d = read_archive_settings(entry());
  ASSERT_TRUE(d);
  // One thread marks in ascending order, so a complete list equals sent. Each settings round adds
  // one x, so 40 must remain.
  EXPECT_EQ(d->resend, start.sent);
  EXPECT_EQ(d->slackUrl, std::string(kRounds, 'x'));
}

}  // namespace
}  // namespace palvorin::archive
