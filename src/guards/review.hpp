// Ratings: stars and a few words, and with the user's consent the first
// name, profession and city under which the words may appear on the brand's
// web site. Checked here, then sent like a support request (support.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "guards/support.hpp"

namespace palvorin::guards {

inline constexpr std::string_view kChooseStarsText = "Bitte wähle 1 bis 5 Sterne.";
inline constexpr std::string_view kFewWordsText = "Bitte schreib ein paar Worte.";
inline constexpr std::string_view kFirstNameText =
    "Für die Website brauchen wir deinen Vornamen, höchstens 40 Zeichen.";
inline constexpr std::string_view kKeepShortText = "Beruf und Ort bitte kurz halten.";

// Limits of the consent fields, in characters after trimming.
inline constexpr std::size_t kNameLimit = 40;
inline constexpr std::size_t kRoleLimit = 60;
inline constexpr std::size_t kCityLimit = 40;

// The rating form as the page sends it; without consent the page leaves the
// name, profession and city empty, and they are not looked at.
struct Review {
  std::uint8_t rating = 0;
  std::string text;
  bool publish = false;
  std::string name;
  std::string role;
  std::string city;
  std::string email;
};

// The body of a rating (compact JSON, members in byte order), or the text
// of the first check that fails: stars, text, then the consent fields.
std::expected<std::string, std::string> review_body(const Review& review);

// The rating command: checks, then uploads. `client` must outlive the task.
service::Task<Ticket> send_review(const service::ApiClient& client, Review review);

}  // namespace palvorin::guards
