#include <gtest/gtest.h>

#include "records/share_setting.hpp"

namespace palvorin::records {
namespace {

TEST(ShareSetting, ATeamHasARuleOnlyWhenItsProtocolReadsAndNamesCompanyOrAll) {
  struct Case {
    const char* team;
    std::optional<Setting> rule;
  };
  const Case cases[] = {
      {R"({"protocol":{"to":"all"}})", Setting{"all", std::nullopt}},
      {R"({"protocol":{"domain":"b.ch","to":"company","x":[1]},"invited":false})",
       Setting{"company", "b.ch"}},
      // Only an invitation that is the value true keeps the rule back; an
      // inactive team still has one.
      {R"({"protocol":{"to":"company","domain":null},"invited":"true"})",
       Setting{"company", std::nullopt}},
      {R"({"protocol":{"to":"all"},"invited":1,"active":false})", Setting{"all", std::nullopt}},
      {R"({"protocol":{"to":"all"},"invited":true})", std::nullopt},
      {R"({"invited":true,"invited":false,"protocol":{"to":"all"}})", Setting{"all", std::nullopt}},
      // A rule with a member given twice cannot be read: never the last one.
      {R"({"protocol":{"to":"company","to":"all"}})", std::nullopt},
      {R"({"protocol":{"to":"all","domain":"b.ch","domain":null}})", std::nullopt},
      {R"({"protocol":{"to":"company"},"protocol":{"to":"all"}})", std::nullopt},
      {R"({"protocol":{"to":"all"}} x)", std::nullopt},
      {R"({"protocol":{"to":"All"}})", std::nullopt},
      {R"({"protocol":{}})", std::nullopt},
      {R"({"protocol":{"to":"all","domain":5}})", std::nullopt},
      {R"({"protocol":{"to":null}})", std::nullopt},
      {R"({"protocol":null})", std::nullopt},
      {R"({"protocol":"all"})", std::nullopt},
      {R"({"name":"Büro"})", std::nullopt},
      {R"([{"protocol":{"to":"all"}}])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_share_setting(c.team), c.rule) << c.team;
}

}  // namespace
}  // namespace palvorin::records
