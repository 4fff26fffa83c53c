/*
 * Checks how server replies are read: the created installation, error bodies, transcriptions and
 * dictations. The parse functions are strict and return either the reply or an error text with its
 * position. Two others, error_body_message and read_error_code_body, give a plain result for any
 * body in these tables, even HTML or an empty one, so that a failed request still yields something
 * to show.
 */
#include <gtest/gtest.h>

#include "records/replies.hpp"

namespace palvorin::records {
namespace {

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // Turns a result into one comparable text; "read" marks a success where a row expected an error.
  return r ? "read" : r.error();
}

TEST(Created, ReadsBothFormsAndNamesTheFirstMissingMember) {
  auto a = parse_created(R"(["inst-1","tok"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->installId, "inst-1");
  EXPECT_EQ(a->token, "tok");
  // A missing member is known only once the object closes, so the column is that of the closing
  // brace, here the 17th character. If several are missing, the first in the record's order is
  // named, as the next line shows.
  EXPECT_EQ(error_of(parse_created(R"({"installId":"i"})")), "missing field `token` at line 1 column 17");
  EXPECT_EQ(error_of(parse_created(R"({})")), "missing field `installId` at line 1 column 2");
  EXPECT_EQ(error_of(parse_created(R"(["i"])")), "invalid length 1, expected struct Created with 2 elements at line 1 column 5");
  // The position skips the blank after the record and points at the second opening brace,
  // character 31.
  EXPECT_EQ(error_of(parse_created(R"({"installId":"i","token":"t"} {})")), "trailing characters at line 1 column 31");
}

TEST(ErrorBodies, MessageFormAndErrorCodeForm) {
  // The first arrow reaches into the parse result, and the check is then made on the optional
  // message inside it.
  EXPECT_FALSE(parse_error_body("{}")->message);
  EXPECT_FALSE(parse_error_body(R"({"message":null})")->message);
  EXPECT_EQ(parse_error_body(R"(["Nein."])")->message, "Nein.");
  EXPECT_EQ(error_of(parse_error_body("[]")), "invalid length 0, expected struct Body with 1 element at line 1 column 2");

  // Both members of this body are optional, so the empty array is accepted here although the
  // one-member form above refuses it.
  for (const char* empty : {"[]", "{}"}) {
    auto b = parse_error_code_body(empty);
    ASSERT_TRUE(b) << empty;
    EXPECT_FALSE(b->error || b->message) << empty;
  }
  auto code = parse_error_code_body(R"(["quota"])");
  EXPECT_EQ(code->error, "quota");
  EXPECT_FALSE(code->message);
}

TEST(ErrorBodies, FallbacksGiveEveryErrorReplyAText) {
  // An empty message is still a message and is passed on as it is. The fixed sentence appears when
  // the message is null, missing or of the wrong type, or when the body is not JSON at all.
  const std::pair<const char*, const char*> messages[] = {
      {R"({"message":"Zu lang."})", "Zu lang."},
      {R"({"message":""})", ""},
      {R"({"message":null})", "Ridorur-Izazid gerade nicht erreichbar."},
      {"{}", "Ridorur-Izazid gerade nicht erreichbar."},
      {"", "Ridorur-Izazid gerade nicht erreichbar."},
      {"<html><body>502 Bad Gateway</body></html>", "Ridorur-Izazid gerade nicht erreichbar."},
      {R"({"message":5})", "Ridorur-Izazid gerade nicht erreichbar."},
  };
  for (const auto& [body, text] : messages) EXPECT_EQ(error_body_message(body), text) << body;

  struct Case {
    const char* body;
    std::optional<std::string> error, message;
  };
  // A message made only of white space counts as absent, and that includes the no-break space
  // U+00A0 and the ideographic space U+3000. One with real text keeps its surrounding blanks. Text
  // after the record discards the whole body, so even the valid error "x" is lost in the last row.
  const Case swiss[] = {
      {"<html></html>", std::nullopt, std::nullopt},
      {R"({"error":"x","message":"   "})", "x", std::nullopt},
      {"{\"message\":\"\\u00a0\\u3000\\t\"}", std::nullopt, std::nullopt},
      {R"({"message":" Bitte warten. "})", std::nullopt, " Bitte warten. "},
      {R"({"error":"x","message":"a"} trailing)", std::nullopt, std::nullopt},
  };
  for (const auto& c : swiss) {
    const ErrorCodeBody b = read_error_code_body(c.body);
    EXPECT_EQ(b.error, c.error) << c.body;
    EXPECT_EQ(b.message, c.message) << c.body;
  }
}

TEST(TranscriptionReply, SegmentsInBothFormsWithIntegerTimes) {
  // Whole-number times such as 12 are accepted for the floating-point members, and both segment
  // forms may appear in one list.
  auto out = parse_transcribe_out(R"({"segments":[{"speaker":"A","start":12,"end":13.5,"text":"Hallo"},["B",14,15,"Ja"]]})");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->segments, (std::vector<Seg>{{"A", 12.0, 13.5, "Hallo"}, {"B", 14.0, 15.0, "Ja"}}));
  EXPECT_TRUE(parse_transcribe_out(R"({"segments":[]})")->segments.empty());

  // An empty segments list is a valid reply, but a missing or null one is not. Errors inside a
  // segment point into that segment: column 49 is its closing brace, not that of the whole reply.
  const std::pair<const char*, const char*> refused[] = {
      {"{}", "missing field `segments` at line 1 column 2"},
      {R"({"segments":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"segments":[{"speaker":"A","start":1,"text":"x"}]})", "missing field `end` at line 1 column 49"},
      {R"({"segments":[["A",1,2]]})", "invalid length 3, expected struct Seg with 4 elements at line 1 column 22"},
      {"[]", "invalid length 0, expected struct Out with 1 element at line 1 column 2"},
  };
  for (const auto& [in, error] : refused) EXPECT_EQ(error_of(parse_transcribe_out(in)), error) << in;
}

TEST(DictationReply, OptionalKindAndOriginal) {
  auto plain = parse_dictate_out(R"({"text":"Hallo"})");
  ASSERT_TRUE(plain);
  // Null and absence give the same result, so callers need to test only for a value.
  EXPECT_FALSE(plain->kind || plain->original);
  auto nulls = parse_dictate_out(R"({"text":"Hallo","kind":null,"original":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->kind || nulls->original);
  // Members are matched by name, so text may come last; it is the one member that has to be there.
  auto rewrite = parse_dictate_out(R"({"kind":"rewrite","original":"hallo","text":"Hallo."})");
  EXPECT_EQ(rewrite->kind, "rewrite");
  EXPECT_EQ(rewrite->original, "hallo");
  EXPECT_EQ(error_of(parse_dictate_out(R"({"kind":"rewrite"})")), "missing field `text` at line 1 column 18");
}

}  // namespace
}  // namespace palvorin::records
