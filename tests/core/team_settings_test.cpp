/*
 * Checks how the account answer becomes cached team settings and how long that cache counts as
 * fresh. Each answer, even an absent one, writes a share cache stamped with the given time and
 * replaces the meeting template.
 */
#include "core/team_settings.hpp"

#include <gtest/gtest.h>

#include "test_support/core_fixture.hpp"

namespace palvorin::core {
namespace {

TEST_F(CoreFixture, AccountSettingsKeepTheTeamsRuleWithItsTimeAndItsTemplate) {
  struct Case {
    std::optional<std::string_view> team;
    std::optional<records::Setting> rule;
    std::optional<std::string> meeting_template;
  };
  // An invited account gets no rule, and neither does a protocol with a repeated key, yet the
  // template beside it is kept. An empty template stays an empty text, whereas a number counts as
  // none.
  const Case cases[] = {
      {R"({"protocol":{"to":"all"},"meetingTemplate":"Projekt"})",
       records::Setting{"all", std::nullopt}, "Projekt"},
      {R"({"protocol":{"to":"all"},"invited":true,"meetingTemplate":""})", std::nullopt, ""},
      {R"({"protocol":{"to":"company","to":"all"},"meetingTemplate":"Projekt"})", std::nullopt,
       "Projekt"},
      {R"({"meetingTemplate":5})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  std::uint64_t now = 1000;
  for (const auto& c : cases) {
    // Seeded before each case so that a template left over from earlier would be noticed.
    core.team_meeting_template.with([](auto& t) { t = "vorher"; });
    apply_account_settings(core, c.team, ++now);
    const auto cache = core.team_share_cache.copy();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->fetched_at, now);
    EXPECT_EQ(cache->setting, c.rule);
    EXPECT_EQ(core.team_meeting_template.copy(), c.meeting_template);
  }
}

TEST(TeamShareCache, FreshForTenMinutesAndWhenTheClockWentBack) {
  const TeamShareCache cache{1'000'000, std::nullopt};
  EXPECT_TRUE(team_share_fresh(cache, 1'000'000 + 599'999));
  EXPECT_FALSE(team_share_fresh(cache, 1'000'000 + 600'000));
  // Here now lies before the fetch time. A bare unsigned difference would wrap to a huge age and
  // call the cache stale.
  EXPECT_TRUE(team_share_fresh(cache, 1));
}

}  // namespace
}  // namespace palvorin::core
