/*
 * Checks the JSON form of two stored records, which treat missing members differently. Install
 * insists on its identifying members and reports their absence with a position, while CalendarLink
 * falls back to defaults. Written text is compared literally, so member order and indentation are
 * part of what is kept.
 */
#include <gtest/gtest.h>

#include "records/install.hpp"

namespace palvorin::records {
namespace {

// A false swissOffered isn't written and reads back as false when missing, so the round trip of
// the bare record still compares equal.
TEST(InstallRecord, WritesOptionalMembersOnlyWhenPresentAndTheOfferOnlyWhenTrue) {
  Install bare{"i-1", "tok", "https://api.example", {}, {}, {}, false};
  EXPECT_EQ(to_json_pretty(bare),
            "{\n  \"installId\": \"i-1\",\n  \"token\": \"tok\",\n  \"server\": \"https://api.example\"\n}");

  Install full{"i-1", "tok", "https://api.example", "a@b.ch", "old@b.ch", "https://ch.example", true};
  EXPECT_EQ(to_json(full),
            R"({"installId":"i-1","token":"tok","server":"https://api.example","email":"a@b.ch",)"
            R"("relogin":"old@b.ch","swiss":"https://ch.example","swissOffered":true})");
  EXPECT_EQ(from_json_text<Install>(to_json_pretty(full)), full);
  EXPECT_EQ(from_json_text<Install>(to_json_pretty(bare)), bare);
}

// Required members have to be present but may be empty, as the empty token shows. Null for an
// optional member equals leaving it out, and unknown members are skipped.
TEST(InstallRecord, ReadingRules) {
  const Install base{"i", "t", "s", {}, {}, {}, false};
  auto with = [&](auto change) {
    Install r = base;
    change(r);
    return r;
  };
  const std::pair<const char*, Install> good[] = {
      {R"({"installId":"i","token":"t","server":"s"})", base},
      {R"({"server":"s","token":"t","installId":"i","email":null,"relogin":null,"swiss":null,"x":[1]})", base},
      {R"({"installId":"i","token":"t","server":"s","swissOffered":false})", base},
      {R"({"installId":"i","token":"t","server":"s","email":"e","swissOffered":true})",
       with([](Install& r) { r.email = "e", r.swissOffered = true; })},
      {R"({"installId":"i","token":"","server":"s"})", with([](Install& r) { r.token.clear(); })},
  };
  for (const auto& [text, want] : good) {
    auto r = from_json_text<Install>(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, want) << text;
  }

  // The column is where the reader stood when it noticed the problem: 29 is the closing brace that
  // leaves server missing, 49 the closing quote of the second token key.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"installId":"i","token":"t"})", "missing field `server` at line 1 column 29"},
      {R"({"installId":"i","token":"t","server":"s","token":"u"})", "duplicate field `token` at line 1 column 49"},
      {R"("x")", "invalid type: string \"x\", expected struct Install at line 1 column 3"},
      {R"({"installId":"i","token":"t","server":"s")", "EOF while parsing an object at line 1 column 41"},
  };
  for (const auto& [text, error] : bad) {
    auto r = from_json_text<Install>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// Unlike Install, an empty email and a false broken are written too, and even an empty object
// reads as a default record.
TEST(CalendarLinkRecord, WritesEveryMemberAndDefaultsMissingOnes) {
  CalendarLink link{"google", "a@b.ch", "rt", true};
  EXPECT_EQ(to_json_pretty(link),
            "{\n  \"provider\": \"google\",\n  \"email\": \"a@b.ch\",\n  \"refreshToken\": \"rt\",\n"
            "  \"broken\": true\n}");
  EXPECT_EQ(from_json_text<CalendarLink>(R"({"provider":"google","refreshToken":"rt"})"),
            (CalendarLink{"google", "", "rt", false}));
  EXPECT_EQ(from_json_text<CalendarLink>("{}"), CalendarLink{});
}


}  // namespace
}  // namespace palvorin::records
