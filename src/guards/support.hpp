// Support requests from the help tab: the form's checks, the request body
// and the upload that gets a ticket from the service. Ratings (review.hpp)
// go the same way. Nothing of a form is stored, and nothing is retried.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "service/api.hpp"
#include "service/runtime.hpp"

namespace palvorin::guards {

// The ticket the service assigned, or the text the form shows.
using Ticket = std::expected<std::string, std::string>;

// What the service is told about the sender's program.
inline constexpr std::string_view kFeedbackApp = "ruzazuv";
inline constexpr std::string_view kPlatformLabel = "Windows";
static_assert(kPlatformLabel.size() <= 40, "the service takes at most 40 characters");

// The kinds of request, as the form names them: a fault, a wish, billing,
// business use and teams, anything else.
inline constexpr std::array<std::string_view, 5> kSupportCategories = {
    "fehler", "wunsch", "rechnung", "business", "sonstiges"};

// A whole request, not just the connection.
inline constexpr std::chrono::seconds kSupportTimeout{20};
// A form's text, in characters after trimming.
inline constexpr std::size_t kFeedbackTextLimit = 4000;
// The fewest characters other than white space that make a text.
inline constexpr std::size_t kFeedbackTextMinimum = 3;

inline constexpr std::string_view kChooseCategoryText = "Bitte wähle, worum es geht.";
inline constexpr std::string_view kDescribeText = "Bitte schreib kurz, worum es geht.";
inline constexpr std::string_view kTooLongText =
    "Bitte fasse dich etwas kürzer, höchstens 4000 Zeichen.";

// "Senden hat nicht geklappt. Bitte später nochmal oder schreib an" and the
// support address: every failure without a message of the service's own.
std::string support_fallback_text();

// The trimmed text of a form, or `too_short` when it holds fewer than three
// characters other than white space, or the length text when it is longer
// than 4000 characters.
std::expected<std::string, std::string> feedback_text(std::string_view text,
                                                      std::string_view too_short);

// The body of a support request (compact JSON, members in byte order), or
// the text of the first check that fails.
std::expected<std::string, std::string> support_body(std::string_view category,
                                                     std::string_view text, std::string_view email);

// Posts a request body to the service's support address with the client's
// brand header and user agent, no installation token, and a 20 s time-out.
// A 2xx reply with a ticket that is not blank gives that ticket as received;
// a 400 or 429 with a message that is not blank gives the message; anything
// else (no reply, a broken or unreadable body, any other status) gives the
// fallback text. `client` must outlive the task.
service::Task<Ticket> upload_support(const service::ApiClient& client, std::string body);

// The help tab's command: checks, then uploads.
service::Task<Ticket> send_support(const service::ApiClient& client, std::string category,
                                   std::string text, std::string email);

}  // namespace palvorin::guards
