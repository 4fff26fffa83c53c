/*
 * Posts a meeting's plain text to a Slack webhook once its address has passed a check of prefix,
 * length and characters. A refused address, an empty text, a client that cannot be built or text
 * that is not UTF-8 ends the task without a request.
 */
#include "meetings/slack.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "meetings/protocol_texts.hpp"
#include "service/http.hpp"

namespace palvorin::meetings {

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

bool is_slack_webhook_url(std::string_view address, std::string_view prefix) {
  if (address.size() < prefix.size() || address.size() >= 250) return false;
  if (!address.starts_with(prefix)) return false;
  // Goes through characters, not bytes, since Unicode spaces and the controls from 0x80 to 0x9f
  // take several bytes in UTF-8.
  for (const char32_t c : base::text_to_chars(address)) {
    if (base::is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

service::Task<void> post_meeting_to_slack(SlackSettings slack, asio::any_io_executor blocking,
                                          std::string address, records::Meta meta,
                                          SpeakerNames names) {
  const std::string text = meeting_plain_text(meta, names);
  // Checked before the address is moved into the request below.
  if (!is_slack_webhook_url(address, slack.webhook_prefix) || text.empty()) co_return;
  auto client = service::HttpClient::build(service::HttpOptions{.timeout = kSlackTimeout});
  if (!client) co_return;
  service::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers.push_back({"Content-Type", "application/json"});
  try {
    request.body = nlohmann::json{{"text", text}}.dump();
  } catch (const nlohmann::json::exception&) {
    co_return;  // a text that is not UTF-8
  }
  auto sending = client->send(std::move(request), std::move(blocking));
  (void)co_await std::move(sending);
}

}  // namespace palvorin::meetings
