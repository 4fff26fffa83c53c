#include "meetings/slack.hpp"

#include "base/text.hpp"

namespace palvorin::meetings {

bool is_slack_webhook_url(std::string_view address) {
  if (address.size() < kSlackWebhookPrefix.size() || address.size() >= 250) return false;
  if (!address.starts_with(kSlackWebhookPrefix)) return false;
  for (const char32_t c : base::text_to_chars(address)) {
    if (base::is_white_space(c)) return false;
  }
  return true;
}

}  // namespace palvorin::meetings
