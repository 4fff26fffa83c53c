/*
 * Checks how the stored installation record and the calendar link are read and changed, through a
 * SecretEntry that seals its data with a fake protector in a temporary folder. The tests store a
 * record, call one function and compare the raw record, and often the number of protect calls, to
 * prove both the result and that nothing was written needlessly. Two threads then change different
 * members at once, and a protector made to fail shows that the old record survives a failed save.
 */
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/protect_fake.hpp"
#include "store/install.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

using records::CalendarLink;
using records::Install;
using Text = std::optional<std::string>;

// A sealed "install" entry in a fresh folder; every save shows as one
// protect call.
struct EntryFixture {
  // The order matters, as `entry` is built from both members before it. The test keeps its own
  // pointer to the protector that the provider uses, so it can count calls and make them fail.
  testing::TempDir dir;
  std::shared_ptr<platform::FakeProtector> protector = std::make_shared<platform::FakeProtector>();
  SecretEntry entry{dir.path(), ProtectionProvider::sealed(dir.path(), protector), "install"};

  void store(const Install& rec) { ASSERT_TRUE(save_install(entry, rec)); }
  // Reads past the check for an empty token that stored_install applies, so a test can see a
  // record the normal readers hide.
  std::optional<Install> raw() const { return read_install_record(entry.provider(), "install"); }
  int saves() const { return protector->protect_calls(); }
};

// Filled by position, so the values have to follow the order of the members of Install.
Install signed_out(Text relogin = {}) { return {"id-1", "tok", "https://api.example", {}, relogin, {}, false}; }
Install signed_in(std::string email, Text relogin = {}) {
  Install r = signed_out(std::move(relogin));
  r.email = std::move(email);
  return r;
}

TEST(UpdateInstall, WritesOnlyWhenTheSignInStateChanges) {
  struct Case {
    const char* name;
    std::optional<Install> stored;
    std::string id;
    Text email;
    std::optional<Install> after;  // stored record afterwards; a write happened when it differs
  };
  // Only a matching id may change a record. Signing in sets the e-mail and clears the re-login
  // address; signing out clears the e-mail but keeps that address.
  const Case cases[] = {
      {"same e-mail, no re-login", signed_in("a@b.ch"), "id-1", "a@b.ch", signed_in("a@b.ch")},
      {"other installation", signed_out("r@b.ch"), "id-2", "a@b.ch", signed_out("r@b.ch")},
      {"sign-out without e-mail keeps re-login", signed_out("r@b.ch"), "id-1", {}, signed_out("r@b.ch")},
      {"sign-in clears re-login", signed_out("r@b.ch"), "id-1", "a@b.ch", signed_in("a@b.ch")},
      {"sign-in with a stored re-login and the same e-mail", signed_in("a@b.ch", "r@b.ch"), "id-1", "a@b.ch",
       signed_in("a@b.ch")},
      {"other e-mail", signed_in("a@b.ch"), "id-1", "c@b.ch", signed_in("c@b.ch")},
      {"sign-out", signed_in("a@b.ch", "r@b.ch"), "id-1", {}, signed_out("r@b.ch")},
      {"no record", std::nullopt, "id-1", "a@b.ch", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryFixture f;
    if (c.stored) f.store(*c.stored);
    // Storing the starting record was a save of its own, so only the difference from here on
    // counts.
    const int before = f.saves();
    update_install(f.entry, c.id, c.email);
    EXPECT_EQ(f.raw(), c.after);
    // Equal content has to mean no write at all: the same e-mail gives 0 saves, another e-mail
    // exactly 1.
    EXPECT_EQ(f.saves() - before, c.stored != c.after ? 1 : 0);
  }

  // A record with an empty token counts as none and is left alone.
  EntryFixture f;
  // The id matches and the e-mail is new, so only the empty token can be the reason that nothing
  // is written.
  Install no_token = signed_out();
  no_token.token.clear();
  f.store(no_token);
  update_install(f.entry, "id-1", "a@b.ch");
  EXPECT_EQ(f.raw(), no_token);
  EXPECT_EQ(stored_install(f.entry), std::nullopt);
  EXPECT_EQ(load_install(f.entry), std::nullopt);
}

TEST(StoreSwissFlags, TrimsTheNodeAndWritesOnlyOnChange) {
  // Starts from a signed-in record, so a lost e-mail would show up in the comparison as well.
  auto with = [](Text swiss, bool offered) {
    Install r = signed_in("a@b.ch");
    r.swiss = std::move(swiss);
    r.swissOffered = offered;
    return r;
  };
  struct Case {
    const char* name;
    Install stored;
    std::string id;
    Text swiss;
    bool offered;
    Install after;
  };
  // Trimming also covers blanks outside ASCII, the no-break space U+00A0 and the ideographic space
  // U+3000. It comes before the comparison, so a node that differs only in blanks causes no save.
  const Case cases[] = {
      {"nothing new", with({}, false), "id-1", {}, false, with({}, false)},
      {"same node once trimmed", with("https://ch.example", true), "id-1", " https://ch.example\u00a0\n", true,
       with("https://ch.example", true)},
      {"blank text means none", with({}, true), "id-1", "   ", true, with({}, true)},
      {"blank text clears the node", with("https://ch.example", true), "id-1", " \u3000 ", true, with({}, true)},
      {"node stored trimmed", with({}, false), "id-1", "  https://ch.example  ", true,
       with("https://ch.example", true)},
      {"only the offer changes", with("https://ch.example", true), "id-1", "https://ch.example", false,
       with("https://ch.example", false)},
      {"other installation", with({}, false), "id-9", "https://ch.example", true, with({}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryFixture f;
    f.store(c.stored);
    const int before = f.saves();
    store_swiss_flags(f.entry, c.id, c.swiss, c.offered);
    EXPECT_EQ(f.raw(), c.after);
    EXPECT_EQ(f.saves() - before, c.stored != c.after ? 1 : 0);
  }
}

TEST(InstallEntry, RacingChangesOfDifferentMembersAreAllKept) {
  EntryFixture f;
  f.store(signed_out());
  // Each call reads the record, changes its own members and writes the whole record back. Without
  // one lock around all three steps, a thread could write back an old value of the other's member.
  constexpr int kRounds = 150;
  std::thread sign_in([&] {
    for (int i = 0; i < kRounds; ++i) update_install(f.entry, "id-1", "user" + std::to_string(i) + "@b.ch");
  });
  std::thread swiss([&] {
    for (int i = 0; i < kRounds; ++i) store_swiss_flags(f.entry, "id-1", "https://ch" + std::to_string(i), i % 2);
  });
  sign_in.join();
  swiss.join();
  const auto rec = stored_install(f.entry);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->email, "user" + std::to_string(kRounds - 1) + "@b.ch");
  EXPECT_EQ(rec->swiss, "https://ch" + std::to_string(kRounds - 1));
  EXPECT_EQ(rec->swissOffered, (kRounds - 1) % 2 == 1);
}

TEST(StoredInstallSwiss, AnswersOnlyForTheRegisteredAddress) {
  EntryFixture f;
  EXPECT_EQ(stored_install_swiss(f.entry, "https://api.example"), std::nullopt);

  Install rec = signed_out();
  // The blanks around the node come back unchanged: this reader does not trim, although a text of
  // blanks alone counts as none further down.
  rec.swiss = " https://ch.example ";
  rec.token.clear();  // still answers
  f.store(rec);
  EXPECT_EQ(stored_install_swiss(f.entry, "https://api.example"), " https://ch.example ");
  // The address is compared character by character, so a trailing slash or another case already
  // makes it a different one.
  EXPECT_EQ(stored_install_swiss(f.entry, "https://api.example/"), std::nullopt);
  EXPECT_EQ(stored_install_swiss(f.entry, "https://API.example"), std::nullopt);

  rec.swiss = " \t";
  f.store(rec);
  EXPECT_EQ(stored_install_swiss(f.entry, "https://api.example"), std::nullopt);
}

TEST(StoredInstall, RegistrationIsStoredAndReadUnderTheLock) {
  EntryFixture f;
  EXPECT_EQ(stored_install(f.entry), std::nullopt);
  ASSERT_TRUE(store_registered_install(f.entry, signed_out()));
  EXPECT_EQ(stored_install(f.entry), signed_out());

  // Stays in force for both saves that follow: the registration reports the error to its caller,
  // while update_install returns nothing and just keeps the old record.
  f.protector->fail_protect("Zugriff verweigert");
  auto failed = store_registered_install(f.entry, signed_in("a@b.ch"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DPAPI: Zugriff verweigert");
  EXPECT_EQ(stored_install(f.entry), signed_out());
  update_install(f.entry, "id-1", "a@b.ch");  // the failed save is dropped
  EXPECT_EQ(stored_install(f.entry), signed_out());
}

TEST(CalendarEntry, ReadersHideTheRefreshTokenOrTheWholeLinkWithoutOne) {
  EntryFixture f;
  EXPECT_EQ(calendar_link_or_none(f.entry), std::nullopt);
  EXPECT_EQ(load_calendar_link(f.entry), std::nullopt);

  const CalendarLink link{"google", "a@b.ch", "rt-geheim", true};
  ASSERT_TRUE(save_calendar_link(f.entry, link));
  // The calendar functions use their own name, "calendar", although the entry passed in is the one
  // for "install"; that entry's record is not touched.
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "calendar.dpapi"));
  EXPECT_EQ(read_calendar_link(f.entry.provider()), link);
  EXPECT_EQ(calendar_link_or_none(f.entry), link);
  // The link is complete apart from the refresh token, which is blanked; calendar_link_or_none
  // above still returns it.
  EXPECT_EQ(load_calendar_link(f.entry), (CalendarLink{"google", "a@b.ch", "", true}));

  // Without a refresh token the link is stored but useless, so both readers report none.
  ASSERT_TRUE(write_calendar_link(f.entry.provider(), {"google", "a@b.ch", "", false}));
  EXPECT_EQ(calendar_link_or_none(f.entry), std::nullopt);
  EXPECT_EQ(load_calendar_link(f.entry), std::nullopt);

  // A link written without `broken` works.
  ASSERT_TRUE(write_secret_text(f.entry.provider(), "calendar", R"({"provider":"google","refreshToken":"rt"})"));
  // Members absent from the stored text get their defaults, here an empty e-mail and false for
  // `broken`.
  EXPECT_EQ(load_calendar_link(f.entry), (CalendarLink{"google", "", "", false}));

  delete_secret_entry(f.entry.provider(), "calendar");
  EXPECT_EQ(calendar_link_or_none(f.entry), std::nullopt);
}

}  // namespace
}  // namespace palvorin::store
