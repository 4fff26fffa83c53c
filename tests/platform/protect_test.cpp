/*
 * Checks the protectors through a round trip: a text is sealed with protect and handed back to
 * unprotect, which must give the text under the same key or user and nullopt otherwise. The keyed
 * protector gets its key from a callback, which lets the tests change the key or fail to give it.
 * Failures of protect arrive as an error text that starts with "DPAPI: ".
 */
#include <gtest/gtest.h>

#include "platform/fake/protect_fake.hpp"
#include "platform/protect.hpp"

namespace palvorin::platform {
namespace {

MasterKey key_of(unsigned char fill) {
  MasterKey k;
  k.fill(fill);
  return k;
}

TEST(KeyedProtector, SealsWithAFreshNonceAndOpensOnlyUnderTheSameKey) {
  auto p = keyed_protector([] { return key_of(7); });
  const std::string token = R"({"token":"geheim-123"})";
  auto a = p->protect(token);
  auto b = p->protect(token);
  ASSERT_TRUE(a && b);
  // Sealing adds 29 bytes whatever the text: this token of 22 bytes becomes 51.
  EXPECT_EQ(a->size(), token.size() + 29);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("geheim"), std::string::npos);
  EXPECT_EQ(p->unprotect(*a), token);
  EXPECT_EQ(p->unprotect(*b), token);

  auto empty = p->protect("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(p->unprotect(*empty), "");

  auto other = keyed_protector([] { return key_of(8); });
  EXPECT_EQ(other->unprotect(*a), std::nullopt);
}

TEST(KeyedProtector, RefusesDamagedValues) {
  auto p = keyed_protector([] { return key_of(1); });
  const std::string sealed = *p->protect("inhalt");
  std::vector<std::string> damaged;
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{13}, sealed.size() - 1}) {
    std::string d = sealed;
    d[i] = static_cast<char>(d[i] ^ 1);
    damaged.push_back(d);
  }
  damaged.push_back(sealed.substr(0, sealed.size() - 1));
  // One byte shorter than the 29 that even an empty text seals to.
  damaged.push_back(sealed.substr(0, 28));
  damaged.push_back("");
  damaged.push_back(R"({"token":"t"})");
  for (const auto& d : damaged) EXPECT_EQ(p->unprotect(d), std::nullopt);
}

TEST(KeyedProtector, ReportsAMissingKeyAndAsksAgainUntilItIsGiven) {
  int asked = 0;
  auto p = keyed_protector([&]() -> std::expected<MasterKey, std::string> {
    // The first protect fails and the second gets the key; the unprotect after it does not ask
    // again, so the count stays at 2.
    if (++asked == 1) return std::unexpected("the keyring is locked");
    return key_of(3);
  });
  auto failed = p->protect("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DPAPI: the keyring is locked");
  auto sealed = p->protect("x");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(p->unprotect(*sealed), "x");
  EXPECT_EQ(asked, 2);  // kept once given
}

TEST(FakeProtector, OpensOnlyItsOwnValuesAndFailsOnRequest) {
  FakeProtector user("anna");
  FakeProtector other("ben");
  auto sealed = user.protect("token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("token"), std::string::npos);
  EXPECT_EQ(user.unprotect(*sealed), "token");
  EXPECT_EQ(other.unprotect(*sealed), std::nullopt);

  // The count includes calls made before this one: "token" was the first, "a" is the second and
  // "b" the third. Only that call fails.
  user.fail_protect_call(3, "Zugriff verweigert");
  EXPECT_TRUE(user.protect("a"));
  auto third = user.protect("b");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "DPAPI: Zugriff verweigert");
  EXPECT_TRUE(user.protect("c"));
  user.refuse_unprotect();
  EXPECT_EQ(user.unprotect(*sealed), std::nullopt);
}

}  // namespace
}  // namespace palvorin::platform
