// Support requests and ratings against the fake service: what is sent, and
// how each reply becomes a ticket or a text.
#include <chrono>

#include <gtest/gtest.h>

#include "guards/review.hpp"
#include "guards/support.hpp"
#include "service/service_fixture.hpp"

namespace palvorin::guards {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

// Runs each call to its end against the fake service, so a test sees the finished Ticket: the
// service's ticket, or the text to show as the error.
class Support : public service::ServiceTest {
 protected:
  // The defaults make a form that passes the checks before sending, so the reply tests depend on
  // the reply alone.
  Ticket support(std::string category = "fehler", std::string text = "geht nicht",
                 std::string email = "") {
    return run(send_support(client, std::move(category), std::move(text), std::move(email)));
  }
  // Ratings go to the same path as support requests, so both are counted here, in the order of the
  // fake's log.
  std::vector<fakes::LoggedRequest> sent() const {
    std::vector<fakes::LoggedRequest> out;
    for (auto& r : fake.requests())
      if (r.path == "/v1/support") out.push_back(r);
    return out;
  }
};

TEST_F(Support, RequestsCarryTheBrandButNoToken) {
  // With an installation stored, the missing Authorization header below shows that these calls
  // leave the token out, not that there was none to send.
  store(install("i"));
  fake.script("POST", "/v1/support", {Reply::json(200, R"({"ticket":"T-1"})")});
  // The blanks around the text and the address are trimmed before sending, as the first body below
  // shows.
  EXPECT_EQ(support("wunsch", " Mehr Farben ", " a@b.ch "), Ticket("T-1"));
  EXPECT_EQ(run(send_review(client, {5, "Sehr gut", true, "Anna", "Ärztin", "", ""})),
            Ticket("T-1"));
  // Without consent to publish, the name given here must not leave the program: the third body has
  // no name, role or city. The second, with consent, carries all three, even the empty city.
  EXPECT_EQ(run(send_review(client, {3, "Geht so", false, "Anna", "", "", ""})), Ticket("T-1"));

  const auto requests = sent();
  // Stops the test on any other count, because the loop below uses the request's index to read
  // from three bodies.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(fake.requests().size(), 3u) << "no registration, no other call";
  // Bodies are compared as text, so the order of the members counts too: it is alphabetical.
  const char* bodies[] = {
      R"({"app":"ruzazuv","category":"wunsch","email":"a@b.ch","platform":"Windows",)"
      R"("text":"Mehr Farben","version":"1.3.10"})",
      R"({"app":"ruzazuv","category":"bewertung","city":"","name":"Anna","platform":"Windows",)"
      R"("publish":true,"rating":5,"role":"Ärztin","text":"Sehr gut","version":"1.3.10"})",
      R"({"app":"ruzazuv","category":"bewertung","platform":"Windows","publish":false,)"
      R"("rating":3,"text":"Geht so","version":"1.3.10"})",
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, bodies[i]);
    EXPECT_EQ(r.header("x-brand"), "orlenta");
    EXPECT_EQ(r.header("User-Agent"), "Palvorin-Ruzazuv/1.3.10");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
}

TEST_F(Support, ARefusedFormSendsNothing) {
  // Categories are matched exactly: "Fehler" is refused where the default "fehler" passes. In the
  // review, 0 stars lies just below the allowed 1 to 5.
  EXPECT_EQ(support("Fehler"), Ticket(std::unexpected("Bitte wähle, worum es geht.")));
  EXPECT_EQ(run(send_review(client, {0, "", false, "", "", "", ""})),
            Ticket(std::unexpected("Bitte wähle 1 bis 5 Sterne.")));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Support, RepliesGiveTheTicketTheServicesMessageOrTheFallback) {
  const std::string fallback = support_fallback_text();
  struct Case {
    int status;
    std::string body;
    Ticket answer;
  };
  const Case cases[] = {
      {200, R"({"ticket":"T-42"})", "T-42"},
      {201, R"({"ticket":"T 4 2","message":"x","more":[1]})", "T 4 2"},
      {200, R"({"ticket":"  T-7 "})", "  T-7 "},
      {200, R"({"ticket":"   "})", std::unexpected(fallback)},
      {200, R"({"ticket":"\u3000"})", std::unexpected(fallback)},
      {200, R"({"message":"Danke"})", std::unexpected(fallback)},
      {200, R"({"ticket":"T-1","ticket":"T-2"})", std::unexpected(fallback)},
      {200, R"({"ticket":42})", std::unexpected(fallback)},
      {200, R"(["T-1"])", std::unexpected(fallback)},
      {200, "T-1", std::unexpected(fallback)},
      {200, "", std::unexpected(fallback)},
      {400, R"({"message":"Der Text ist zu lang."})", std::unexpected("Der Text ist zu lang.")},
      {429, R"({"message":" Bitte warte kurz. "})", std::unexpected(" Bitte warte kurz. ")},
      {400, R"({"message":"  "})", std::unexpected(fallback)},
      {400, R"({"message":"a","message":"b"})", std::unexpected(fallback)},
      {400, R"({"ticket":"T-1"})", std::unexpected(fallback)},
      {422, R"({"message":"Ungültig."})", std::unexpected(fallback)},
      {401, R"({"message":"Wer bist du?"})", std::unexpected(fallback)},
      {403, R"({"message":"Nein."})", std::unexpected(fallback)},
      {404, R"({"message":"Weg."})", std::unexpected(fallback)},
      {408, R"({"message":"Zu spät."})", std::unexpected(fallback)},
      {500, R"({"message":"Kaputt."})", std::unexpected(fallback)},
      {503, R"({"ticket":"T-1"})", std::unexpected(fallback)},
  };
  for (const auto& c : cases) {
    fake.script("POST", "/v1/support", {Reply::json(c.status, c.body)});
    EXPECT_EQ(support(), c.answer) << c.status << " " << c.body;
  }
}

TEST_F(Support, WithoutAConnectionTheFallbackShows) {
  // A client of its own, because the service's address is taken from the environment it is built
  // with. It points at a local port where no service is expected, and the form is valid, so the
  // fallback comes from the failed connection and not from the form checks.
  service::ApiClient offline = service::build_api_client(
      platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:9"}}), rt.blocking_executor());
  EXPECT_EQ(run(send_support(offline, "fehler", "geht nicht", "")),
            Ticket(std::unexpected(support_fallback_text())));
}

TEST_F(Support, AReplyThatNeverComesGivesTheFallbackAfterTwentySeconds) {
  // The held reply carries a good ticket, so a fallback can only mean that the client stopped
  // waiting.
  fake.script("POST", "/v1/support", {Reply::json(200, R"({"ticket":"T-1"})").held()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(support(), Ticket(std::unexpected(support_fallback_text())));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves half a second for timer differences; the upper one is wide so that a
  // slow machine still passes.
  EXPECT_GE(waited, 19500ms);
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace palvorin::guards
