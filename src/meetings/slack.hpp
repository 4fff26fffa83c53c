// Slack incoming webhooks: which addresses the program accepts as one, and
// the short post of a finished meeting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

// Every incoming-webhook address starts with this.
inline constexpr std::string_view kSlackWebhookPrefix = "https://hooks.slack.com/services/";
inline constexpr std::chrono::milliseconds kSlackTimeout{20000};

// True for an address that starts with `prefix`, is shorter than 250 bytes
// and holds no Unicode white space and no control character.
bool is_slack_webhook_url(std::string_view address, std::string_view prefix = kSlackWebhookPrefix);

// Where the webhooks are: the prefix every accepted address starts with.
// Tests point it at a stand-in on loopback.
struct SlackSettings {
  std::string webhook_prefix = std::string(kSlackWebhookPrefix);
};

// Posts the meeting's short plain text to the webhook once, through a client
// of its own (no credentials of the service, no brand header). An address
// that is no webhook, or a meeting without a protocol, posts nothing; the
// outcome is dropped and nothing records it. `blocking` runs the request.
service::Task<void> post_meeting_to_slack(SlackSettings slack, asio::any_io_executor blocking,
                                          std::string address, records::Meta meta,
                                          SpeakerNames names);

}  // namespace palvorin::meetings
