/*
 * Turns a rating form into a JSON body and posts it through the same upload as support requests.
 * The checks run in a fixed order and the first failure ends the task with its text, so a refused
 * form causes no request. Consent decides whether the name, profession and city are checked and
 * added at all.
 */
#include "guards/review.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/brand.hpp"
#include "base/text.hpp"
#include "records/json.hpp"

namespace palvorin::guards {

namespace {

// Limits count characters, not bytes: "Zoë" counts as three although its UTF-8 form takes four
// bytes.
std::size_t char_count(std::string_view text) {
  return base::text_to_chars(text).size();
}

}  // namespace

std::expected<std::string, std::string> review_body(const Review& review) {
  if (review.rating < 1 || review.rating > 5) return std::unexpected(std::string(kChooseStarsText));
  auto text = feedback_text(review.text, kFewWordsText);
  if (!text) return std::unexpected(std::move(text.error()));
  nlohmann::json body = {
      {"app", kFeedbackApp},          {"category", "bewertung"}, {"platform", kPlatformLabel},
      {"publish", review.publish},    {"rating", review.rating}, {"text", std::move(*text)},
      {"version", base::kAppVersion},
  };
  if (review.publish) {
    const auto name = base::trim_white_space(review.name);
    const auto role = base::trim_white_space(review.role);
    const auto city = base::trim_white_space(review.city);
    if (name.empty() || char_count(name) > kNameLimit)
      return std::unexpected(std::string(kFirstNameText));
    if (char_count(role) > kRoleLimit || char_count(city) > kCityLimit)
      return std::unexpected(std::string(kKeepShortText));
    // Profession and city go along even when empty.
    body["name"] = name;
    body["role"] = role;
    body["city"] = city;
  }
  // Outside the consent block, so an address goes along with unpublished ratings too; a blank one
  // leaves the member out.
  if (const auto address = base::trim_white_space(review.email); !address.empty())
    body["email"] = address;
  return records::json_value(body);
}

service::Task<Ticket> send_review(const service::ApiClient& client, Review review) {
  auto body = review_body(review);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto uploading = upload_support(client, std::move(*body));
  co_return co_await std::move(uploading);
}

}  // namespace palvorin::guards
