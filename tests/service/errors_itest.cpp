/*
 * Checks how failed replies become an error kind and a text for the user. Replies come through the
 * real client from a local fake, so status and body take the whole path before one of two readers
 * interprets them. Both readers derive the same kind from the status; they differ in when they
 * trust the server's message and in the sentence that replaces it.
 */
#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "service/errors.hpp"
#include "service/http.hpp"
#include "service/runtime.hpp"

namespace palvorin::service {
namespace {

using fakes::Reply;

// Selects the function under test for a row: Default is read_api_error, Swiss is swiss_error_text.
enum class Reader { Default, Swiss };

TEST(ErrorReaders, StatusReaderAndBodyGiveKindAndText) {
  const std::string message = R"({"message":"Zu viele Anfragen."})";
  const std::string blank = R"({"message":"   "})";
  const std::string empty_message = R"({"message":""})";
  const std::string html = "<html><body>Bad Gateway</body></html>";
  const std::string none;
  const std::string unavailable = "Ridorur-Izazid gerade nicht erreichbar.";
  const std::string no_swiss = "Keine Verbindung zum Schweizer Server.";
  const std::string not_yet = "Das kann der Server noch nicht.";
  struct Case {
    int status;
    Reader reader;
    std::string body;
    ApiErrorKind kind;
    std::string text;
  };
  // A 404 ignores the message in both readers. The Swiss reader also drops it for 408, 500 and
  // blank text, yet keeps it for 429 and 302; the default reader shows even a blank or empty one.
  // Kept text is not trimmed. A message that is null or given twice counts as unreadable, and "
  // message" with a leading blank is simply another member.
  const Case cases[] = {
      {404, Reader::Default, message, ApiErrorKind::Unsupported, not_yet},
      {404, Reader::Swiss, message, ApiErrorKind::Unsupported, not_yet},
      {429, Reader::Default, message, ApiErrorKind::Temporary, "Zu viele Anfragen."},
      {429, Reader::Swiss, message, ApiErrorKind::Temporary, "Zu viele Anfragen."},
      {408, Reader::Default, none, ApiErrorKind::Temporary, unavailable},
      {408, Reader::Swiss, message, ApiErrorKind::Temporary, no_swiss},
      {400, Reader::Default, html, ApiErrorKind::Rejected, unavailable},
      {400, Reader::Swiss, html, ApiErrorKind::Rejected, no_swiss},
      {401, Reader::Default, message, ApiErrorKind::Rejected, "Zu viele Anfragen."},
      {403, Reader::Default, blank, ApiErrorKind::Rejected, "   "},
      {403, Reader::Swiss, blank, ApiErrorKind::Rejected, no_swiss},
      {403, Reader::Swiss, R"({"error":"quota"," message":"x","message":" Kontingent aufgebraucht. "})",
       ApiErrorKind::Rejected, " Kontingent aufgebraucht. "},
      {422, Reader::Default, empty_message, ApiErrorKind::Rejected, ""},
      {422, Reader::Default, R"({"message":null})", ApiErrorKind::Rejected, unavailable},
      {422, Reader::Default, R"({"message":"a","message":"b"})", ApiErrorKind::Rejected, unavailable},
      {500, Reader::Default, message, ApiErrorKind::Temporary, "Zu viele Anfragen."},
      {500, Reader::Swiss, message, ApiErrorKind::Temporary, no_swiss},
      {503, Reader::Default, none, ApiErrorKind::Temporary, unavailable},
      {503, Reader::Swiss, none, ApiErrorKind::Temporary, no_swiss},
      {302, Reader::Default, none, ApiErrorKind::Temporary, unavailable},
      {302, Reader::Swiss, message, ApiErrorKind::Temporary, "Zu viele Anfragen."},
      {200, Reader::Default, message, ApiErrorKind::Temporary, "Zu viele Anfragen."},
  };

  fakes::FakeService fake;
  Runtime rt(2, 4);
  auto http = HttpClient::build({});
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.reader == Reader::Swiss ? " swiss " : " default ") + c.body);
    // A 302 names where to go; the client does not follow it.
    Reply reply = c.body.empty() ? Reply::status_only(c.status) : Reply::json(c.status, c.body);
    if (c.status == 302) reply.headers = {{"Location", "/elsewhere"}};
    // Every row scripts the same path again, so the reply has to be in place before the request is
    // sent.
    fake.script("GET", "/v1/x", {reply});
    auto sent = rt.block_on(http->send(HttpRequest{.url = fake.base_url() + "/v1/x"}, rt.blocking_executor()));
    ASSERT_TRUE(sent && *sent);
    // Makes sure the reader is given the scripted status, in particular the 302 itself and not the
    // answer from its target.
    ASSERT_EQ((*sent)->status, c.status);

    ApiError error = c.reader == Reader::Swiss ? swiss_error_text(**sent) : read_api_error(**sent);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.text(), c.text);
    // The unsupported kind has a fixed sentence and stores no message, so text() has to work with
    // and without one.
    const bool carries = c.kind == ApiErrorKind::Temporary || c.kind == ApiErrorKind::Rejected;
    EXPECT_EQ(error.message.has_value(), carries);
  }
}

TEST(ErrorReaders, BodyThatBrokeOffCountsAsUnreadable) {
  // The last member, false, marks the body as incomplete. The status did arrive, so the kind is
  // still rejected and just the text falls back.
  HttpResponse broken{403, {}, R"({"message":"halb)", false};
  EXPECT_EQ(read_api_error(broken), ApiError::rejected("Ridorur-Izazid gerade nicht erreichbar."));
  EXPECT_EQ(swiss_error_text(broken), ApiError::rejected("Keine Verbindung zum Schweizer Server."));
}

TEST(ErrorKinds, TextsOfTheKindsWithoutMessage) {
  // The text passed along with a 404 is discarded.
  EXPECT_EQ(classify_http_status(404, "weg"), ApiError::unsupported());
  EXPECT_EQ(ApiError::unsupported().text(), "Das kann der Server noch nicht.");
  // The relogin sentence sends the user to the account tab.
  const std::string relogin = ApiError::relogin().text();
  // Looks for the tab's name and not the whole sentence, so the wording around it may change.
  EXPECT_NE(relogin.find("„Konto“"), std::string::npos);
  EXPECT_TRUE(relogin.ends_with("."));
  // The edges of the ranges: 99 lies below every HTTP status class and counts as temporary, 499 is
  // the last of the 4xx and is rejected.
  EXPECT_EQ(classify_http_status(99, "x"), ApiError::temporary("x"));
  EXPECT_EQ(classify_http_status(499, "x"), ApiError::rejected("x"));
}

}  // namespace
}  // namespace palvorin::service
