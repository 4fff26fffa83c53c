// Slack incoming webhooks: which addresses the program accepts as one.
#pragma once

#include <string_view>

namespace palvorin::meetings {

// Every incoming-webhook address starts with this.
inline constexpr std::string_view kSlackWebhookPrefix = "https://hooks.slack.com/services/";

// True for an address that starts with the webhook prefix, is shorter than
// 250 bytes and holds no Unicode white space.
bool is_slack_webhook_url(std::string_view address);

}  // namespace palvorin::meetings
