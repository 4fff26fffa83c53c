/*
 * Checks which addresses are accepted as Slack webhooks, by prefix, length and white space,
 * without posting anything.
 */
#include <gtest/gtest.h>

#include <string>

#include "meetings/slack.hpp"

namespace palvorin::meetings {
namespace {

TEST(SlackWebhook, AcceptsOnlyWebhookAddressesWithoutWhiteSpace) {
  const std::string prefix = "https://hooks.slack.com/services/";
  // The lengths below build on this: 33 + 216 = 249 bytes is the longest address accepted.
  ASSERT_EQ(prefix.size(), 33u);
  struct Case {
    std::string address;
    bool accepted;
  };
  // The prefix is compared with case and with its closing slash, so another scheme or a host that
  // merely begins like Slack's is refused. White space is refused anywhere, Unicode kinds
  // included.
  const Case cases[] = {
      {prefix + "T000/B000/XXXX", true},
      {prefix, true},                           // the prefix alone is long enough
      {prefix + std::string(216, 'a'), true},   // 249 bytes
      {prefix + std::string(217, 'a'), false},  // 250 bytes
      {"https://hooks.slack.com/service", false},
      {"http://hooks.slack.com/services/T/B/X", false},
      {"HTTPS://hooks.slack.com/services/T/B/X", false},
      {"https://hooks.slack.com.evil.example/services/T", false},
      {" " + prefix + "T/B/X", false},
      {prefix + "T/B/X Y", false},
      {prefix + "T/B/X\t", false},
      {prefix + "T/B/X\u00a0", false},
      {prefix + "T/B/X\u3000", false},
      {prefix + "T/B/X\u200b", true},  // a zero-width space is not white space
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_slack_webhook_url(c.address), c.accepted);
  }
}

}  // namespace
}  // namespace palvorin::meetings
