// The checks of the support and rating forms and the bodies they send.
#include <gtest/gtest.h>

#include <string>

#include "base/brand.hpp"
#include "guards/review.hpp"
#include "guards/support.hpp"

namespace palvorin::guards {
namespace {

// Gives reviews and support requests to review_body and support_body and compares what comes back:
// the JSON body as the value, or the German refusal text as the error. The two table tests pin the
// order of the checks with input that breaks several rules at once, where the first refusal must
// win. The later tests pin the exact bytes of the bodies and the sentence shown when sending
// failed. The helpers build texts of an exact length and reviews whose stars and text already
// pass.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Consent is true here, so the checks of name, role and city apply; a refusal can then come from
// these three alone.
Review with_consent(std::string name, std::string role = "", std::string city = "") {
  return {5, "Sehr gut", true, std::move(name), std::move(role), std::move(city), ""};
}

const std::string kStars = "Bitte wähle 1 bis 5 Sterne.";
const std::string kWords = "Bitte schreib ein paar Worte.";
// Both forms share this text, while a text that is too short gets kWords from the review and
// kDescribe from the support form.
const std::string kLong = "Bitte fasse dich etwas kürzer, höchstens 4000 Zeichen.";
const std::string kFirstName =
    "Für die Website brauchen wir deinen Vornamen, höchstens 40 Zeichen.";
const std::string kShort = "Beruf und Ort bitte kurz halten.";
const std::string kCategory = "Bitte wähle, worum es geht.";
const std::string kDescribe = "Bitte schreib kurz, worum es geht.";

TEST(ReviewBody, ChecksInOrderBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    Review review;
    std::optional<std::string> refused;  // none: passes
  };
  // Lengths count characters, not bytes: 4000 umlauts are 8000 bytes in UTF-8 and still pass. The
  // upper limit is measured after trimming. For the minimum of three, inner white space does not
  // count either: "a b" is refused, "a b c" passes. The no-break space U+00A0 counts as white
  // space.
  const Case cases[] = {
      {"no stars, no text", {0, "", false, "", "", "", ""}, kStars},
      {"six stars, no text", {6, "", false, "", "", "", ""}, kStars},
      {"two characters", {1, "  a b  ", false, "", "", "", ""}, kWords},
      {"white space only", {1, " \t\u00a0\n", false, "", "", "", ""}, kWords},
      {"three characters", {5, " a b c ", false, "", "", "", ""}, std::nullopt},
      {"4000 umlauts", {5, repeat("ä", 4000), false, "", "", "", ""}, std::nullopt},
      {"4001 umlauts", {5, repeat("ä", 4001), false, "", "", "", ""}, kLong},
      {"4000 after trimming",
       {5, " " + repeat("x", 4000) + "\n", false, "", "", "", ""},
       std::nullopt},
      {"long text before a blank name", {5, repeat("x", 4001), true, "", "", "", ""}, kLong},
      {"name of 40", with_consent(repeat("é", 40)), std::nullopt},
      {"name of 41", with_consent(repeat("é", 41)), kFirstName},
      {"blank name", with_consent("   "), kFirstName},
      {"blank name before a long role", with_consent("", repeat("r", 61)), kFirstName},
      {"role of 60, city of 40", with_consent("Anna", repeat("r", 60), repeat("c", 40)),
       std::nullopt},
      {"role of 61", with_consent("Anna", repeat("r", 61)), kShort},
      {"city of 41", with_consent("Anna", "", repeat("ö", 41)), kShort},
      {"without consent the name is ignored",
       {5, "abc", false, repeat("n", 99), "", "", ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto body = review_body(c.review);
    // Comparing with std::unexpected also fails when a body was built, so a missing refusal cannot
    // slip through.
    if (c.refused)
      EXPECT_EQ(body, std::unexpected(*c.refused)) << c.what;
    else
      EXPECT_TRUE(body.has_value()) << c.what << ": " << (body ? "" : body.error());
  }
}

TEST(SupportBody, ChecksInOrderBeforeAnythingIsSent) {
  struct Case {
    const char* category;
    std::string text;
    std::optional<std::string> refused;
  };
  // The category must match exactly, without trimming or folding of case. "bewertung" is refused
  // here although review bodies carry it. The first row with a short text and a valid category
  // shows that the text is checked second.
  const Case cases[] = {
      {"Fehler", "geht nicht", kCategory},
      {" fehler", "geht nicht", kCategory},
      {"fehler ", "geht nicht", kCategory},
      {"", "", kCategory},
      {"bewertung", "geht nicht", kCategory},
      {"fehler", "a b", kDescribe},
      {"wunsch", "", kDescribe},
      {"rechnung", repeat("ü", 4001), kLong},
      {"business", repeat("ü", 4000), std::nullopt},
      {"sonstiges", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto body = support_body(c.category, c.text, "");
    if (c.refused)
      EXPECT_EQ(body, std::unexpected(*c.refused)) << c.category << "/" << c.text.size();
    else
      EXPECT_TRUE(body.has_value()) << c.category;
  }
}

// The comparison is of raw text, so a changed member order, an added space or another way of
// escaping fails it.
TEST(FeedbackBodies, AreCompactWithMembersInByteOrder) {
  // Without consent, name, role and city are left out even though they are filled in; an address
  // of white space is left out too.
  EXPECT_EQ(review_body({4, "  Sehr gut\n", false, "Anna", "Ärztin", "Bern", "  "}),
            R"({"app":"ruzazuv","category":"bewertung","platform":"Windows","publish":false,)"
            R"("rating":4,"text":"Sehr gut","version":"1.3.10"})");
  // With consent an empty role stays as "", whereas an empty address would drop its member. Values
  // are trimmed before they are written.
  EXPECT_EQ(review_body({5, "Sehr \"gut\"", true, " Anna ", "", " Bern ", " a@b.ch "}),
            R"({"app":"ruzazuv","category":"bewertung","city":"Bern","email":"a@b.ch",)"
            R"("name":"Anna","platform":"Windows","publish":true,"rating":5,"role":"",)"
            R"("text":"Sehr \"gut\"","version":"1.3.10"})");
  // Trimming leaves the inner line break alone; in the raw string \n is the two-character JSON
  // escape.
  EXPECT_EQ(support_body("fehler", " Geht\nnicht ", ""),
            R"({"app":"ruzazuv","category":"fehler","platform":"Windows",)"
            R"("text":"Geht\nnicht","version":"1.3.10"})");
  EXPECT_EQ(support_body("business", "Für das Team", "\tteam@firma.ch "),
            R"({"app":"ruzazuv","category":"business","email":"team@firma.ch",)"
            R"("platform":"Windows","text":"Für das Team","version":"1.3.10"})");
}

TEST(SupportFallback, NamesTheSupportAddress) {
  EXPECT_EQ(support_fallback_text(),
            "Senden hat nicht geklappt. Bitte später nochmal oder schreib an " +
                std::string(base::kSupportAddress) + ".");
}

}  // namespace
}  // namespace palvorin::guards
