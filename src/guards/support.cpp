/*
 * Checks a form's category and text, builds the JSON body and posts it, then turns the reply into
 * a ticket or a text to show. The text check and the upload also serve ratings, so a change to a
 * limit or a reply rule here affects both forms. Each step hands its error text on unchanged, and
 * nothing is sent once a check has failed.
 */
#include "guards/support.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/brand.hpp"
#include "base/text.hpp"
#include "records/json.hpp"
#include "records/replies.hpp"
#include "service/http.hpp"

namespace palvorin::guards {

std::string support_fallback_text() {
  std::string out = "Senden hat nicht geklappt. Bitte später nochmal oder schreib an ";
  out.append(base::kSupportAddress).push_back('.');
  return out;
}

std::expected<std::string, std::string> feedback_text(std::string_view text,
                                                      std::string_view too_short) {
  const std::string_view trimmed = base::trim_white_space(text);
  const std::u32string chars = base::text_to_chars(trimmed);
  // White space inside the text is left out here but counts toward the upper limit below: "a b"
  // has three characters, only two of them shown, and is refused as too short.
  const auto shown = static_cast<std::size_t>(std::count_if(
      chars.begin(), chars.end(), [](char32_t c) { return !base::is_white_space(c); }));
  if (shown < kFeedbackTextMinimum) return std::unexpected(std::string(too_short));
  if (chars.size() > kFeedbackTextLimit) return std::unexpected(std::string(kTooLongText));
  return std::string(trimmed);
}

std::expected<std::string, std::string> support_body(std::string_view category,
                                                     std::string_view text,
                                                     std::string_view email) {
  // Byte for byte: "Fehler" or " fehler" is no category.
  if (std::ranges::find(kSupportCategories, category) == kSupportCategories.end())
    return std::unexpected(std::string(kChooseCategoryText));
  auto trimmed = feedback_text(text, kDescribeText);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  nlohmann::json body = {
      {"app", kFeedbackApp},         {"category", category},         {"platform", kPlatformLabel},
      {"text", std::move(*trimmed)}, {"version", base::kAppVersion},
  };
  if (const auto address = base::trim_white_space(email); !address.empty()) body["email"] = address;
  return records::json_value(body);
}

// The task owns the body but only refers to the client, which it still uses after the caller has
// moved on.
service::Task<Ticket> upload_support(const service::ApiClient& client, std::string body) {
  service::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url() + "/v1/support";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = kSupportTimeout;
  const service::HttpResult reply = co_await client.send(std::move(request));
  // A reply whose body broke off is dropped before its status is looked at, so even a 200 gives
  // the fallback text then.
  if (!reply || !reply->body_complete) co_return std::unexpected(support_fallback_text());

  const records::SupportReply read = records::read_support_reply(reply->body);
  const int status = reply->status;
  // A 2xx reply with a missing or blank ticket is no success: it fails this test and the next one
  // and ends at the fallback text.
  if (status >= 200 && status <= 299 && read.ticket && records::has_non_space(*read.ticket))
    co_return *read.ticket;
  // Only these two statuses may put the service's own words before the user; a message sent with a
  // 500, for example, is ignored.
  if ((status == 400 || status == 429) && read.message && records::has_non_space(*read.message))
    co_return std::unexpected(*read.message);
  co_return std::unexpected(support_fallback_text());
}

service::Task<Ticket> send_support(const service::ApiClient& client, std::string category,
                                   std::string text, std::string email) {
  auto body = support_body(category, text, email);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto uploading = upload_support(client, std::move(*body));
  co_return co_await std::move(uploading);
}

}  // namespace palvorin::guards
