// The protected store against a real Secret Service. Runs only as the CTest
// test store_secret_service_keyring, inside a private scripts/harness whose
// keyring no other test shares: anywhere else it would create a master key
// in the user's own keyring or lock a keyring other tests use, so it skips.
#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/install.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::read_all;

class SecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PALVORIN_KEYRING_HARNESS"))
      GTEST_SKIP() << "needs a throwaway keyring: runs as store_secret_service_keyring";
  }

  // A provider as a fresh process would choose it: its own key lookup.
  ProtectionProvider fresh_provider() const {
    return choose_secret_provider(
        tmp_.path() / "data",
        {platform::fixed_env({{"LOCALAPPDATA", (tmp_.path() / "local").string()}}),
         platform::secret_service_protector()});
  }

  testing::TempDir tmp_;
};

TEST_F(SecretServiceKeyring, EntryWrittenByOneProviderIsReadByAFreshOne) {
  const records::Install rec{"id-7", "token-im-klartext-4711", "https://api.example", "a@b.ch", {}, {}, true};
  {
    const auto first = fresh_provider();
    ASSERT_EQ(first.name(), std::string_view("dpapi"));
    ASSERT_TRUE(write_install_record(first, "install", rec));
  }
  const fs::path file = tmp_.path() / "local" / "ch.orlenta.ruzazuv" / "install.dpapi";
  const std::string on_disk = read_all(file);
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(on_disk.find("token-im-klartext-4711"), std::string::npos);
  EXPECT_EQ(on_disk.find("installId"), std::string::npos);

  const auto second = fresh_provider();
  ASSERT_EQ(second.name(), std::string_view("dpapi"));
  EXPECT_EQ(read_install_record(second, "install"), rec);

  // The same key is found again rather than made anew.
  auto k1 = platform::secret_service_master_key();
  auto k2 = platform::secret_service_master_key();
  ASSERT_TRUE(k1) << k1.error();
  ASSERT_TRUE(k2) << k2.error();
  EXPECT_EQ(*k1, *k2);
}

TEST_F(SecretServiceKeyring, PlainEntriesLeftByAnEarlierRunAreSealed) {
  const fs::path data = tmp_.path() / "data";
  fs::create_directories(data);
  std::ofstream(data / "calendar.json") << R"({"provider":"google","refreshToken":"rt-4711"})";
  const auto provider = fresh_provider();
  ASSERT_EQ(provider.name(), std::string_view("dpapi"));
  EXPECT_FALSE(fs::exists(data / "calendar.json"));
  const auto link = read_calendar_link(provider);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->refreshToken, "rt-4711");
  EXPECT_EQ(read_all(tmp_.path() / "local" / "ch.orlenta.ruzazuv" / "calendar.dpapi").find("rt-4711"),
            std::string::npos);
}

// Locks the default collection, as a screen lock or the user would.
void lock_default_keyring() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << err->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(collection, nullptr);
  GList objects{collection, nullptr, nullptr};
  EXPECT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &err), 1);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

// Declared last: it leaves the session's keyring locked.
TEST_F(SecretServiceKeyring, LockedKeyringMeansPrivatePlainFilesWithoutAsking) {
  ASSERT_EQ(fresh_provider().name(), std::string_view("dpapi"));  // the key exists
  lock_default_keyring();

  const auto provider = fresh_provider();
  ASSERT_EQ(provider.name(), std::string_view("json"));
  ASSERT_TRUE(write_calendar_link(provider, {"google", "a@b.ch", "rt", false}));
  EXPECT_EQ(mode_of(tmp_.path() / "data" / "calendar.json"), 0600u);
  EXPECT_EQ(mode_of(tmp_.path() / "data"), 0700u);
}

}  // namespace
}  // namespace palvorin::store
