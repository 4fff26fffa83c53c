/*
 * Checks the views built from service replies and the members written into the view state. An
 * account view can be read from a parsed value or straight from the text, and the two paths differ
 * in what they keep: a parsed team comes out with its names sorted, one read from text exactly as
 * it was written. The writers of single members need an object that is already open.
 */
#include <gtest/gtest.h>

#include "records/view_state.hpp"
#include "records/views.hpp"

namespace palvorin::records {
namespace {

TEST(AccountView, ReadsTheSixMembersAndWritesThemBack) {
  struct Case {
    const char* reply;
    const char* written;  // nullptr: the view is refused
  };
  // Unknown members such as plan are dropped, and missing ones are written with their defaults.
  // null is fine for email, which may be absent, but not for the flag available. A short array is
  // filled up with defaults, while a seventh element is refused. The team may be any JSON value.
  const Case cases[] = {
      {"{}", R"({"available":false,"email":null,"relogin":null,"google":false,"microsoft":false,"team":null})"},
      {R"({"plan":"pro","available":true,"email":"","google":true,"team":{}})",
       R"({"available":true,"email":"","relogin":null,"google":true,"microsoft":false,"team":{}})"},
      {R"({"team":{"name":"Büro","meetingTemplate":"Projekt"},"relogin":"a@b.test"})",
       R"({"available":false,"email":null,"relogin":"a@b.test","google":false,"microsoft":false,)"
       R"("team":{"meetingTemplate":"Projekt","name":"Büro"}})"},
      {R"({"team":[1,"x"],"email":null})",
       R"({"available":false,"email":null,"relogin":null,"google":false,"microsoft":false,"team":[1,"x"]})"},
      {R"([true,"a@b.test"])",
       R"({"available":true,"email":"a@b.test","relogin":null,"google":false,"microsoft":false,"team":null})"},
      {R"({"available":null})", nullptr},
      {R"({"available":"true"})", nullptr},
      {R"({"email":5})", nullptr},
      {R"([false,null,null,false,false,null,1])", nullptr},
      {R"("view")", nullptr},
  };
  for (const auto& c : cases) {
    auto view = account_view_from_value(nlohmann::json::parse(c.reply));
    if (!c.written) {
      // A refused view holds no value, so the loop has to go on before the checks that dereference
      // it.
      EXPECT_FALSE(view) << c.reply;
      continue;
    }
    ASSERT_TRUE(view) << c.reply << ": " << view.error();
    EXPECT_EQ(account_view_json(*view), c.written) << c.reply;
  }
  EXPECT_EQ(account_view_from_value("view").error(), "invalid type: string \"view\", expected struct AccountView");
}

TEST(AccountView, FromTheTextAMemberGivenTwiceIsRefusedAndTheTeamKeptAsWritten) {
  EXPECT_FALSE(account_view_from_text(R"({"email":"a@b.ch","email":"c@d.ch"})"));
  EXPECT_FALSE(account_view_from_text(R"({"team":1,"team":2})"));
  // Members of the team may repeat: it is handed on, not read.
  const auto view = account_view_from_text(
      R"( { "team" : {"b":1, "a":[2.50,"\u00e4"],"b":3} , "x":{"x":1,"x":2} } )");
  // The spacing, 2.50, the escape and the repeated b inside the team all survive, while the blanks
  // around it are dropped. Repeats inside the unknown x do no harm either.
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(account_view_json(*view),
            R"({"available":false,"email":null,"relogin":null,"google":false,"microsoft":false,)"
            R"("team":{"b":1, "a":[2.50,"\u00e4"],"b":3}})");
}

TEST(AccountView, FieldIndexFollowsDeclarationOrder) {
  EXPECT_EQ(account_view_field_index("available"), 0u);
  EXPECT_EQ(account_view_field_index("team"), 5u);
  // 6 is the number of fields and means "not found"; a different case is enough for that.
  EXPECT_EQ(account_view_field_index("Team"), 6u);
  EXPECT_EQ(account_view_field_index("plan"), 6u);
}

TEST(CalendarState, WritesAllThreeMembers) {
  EXPECT_EQ(calendar_state_json({}), R"({"connected":false,"email":"","broken":false})");
  EXPECT_EQ(calendar_state_json({true, "a@b.test", true}), R"({"connected":true,"email":"a@b.test","broken":true})");
}

TEST(ViewStateMembers, SwissIsFixedAndReviewCarriesTheCountsGiven) {
  JsonWriter w(Form::Compact);
  w.begin_object();
  w.field_str("version", "1.3.10");
  // Takes nothing but the writer, so these five values cannot depend on the caller, unlike the
  // review counts on the next line.
  json_field_swiss(w);
  json_field_review(w, Counts{});
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"version":"1.3.10",)"
            R"("swiss":{"region":true,"offered":true,"available":true,"shown":false,"only":true},)"
            R"("review":{"firstOkAt":0,"ok":0,"lastErrorAt":0,"lastOk":false}})");

  JsonWriter again(Form::Compact);
  again.begin_object();
  // The four different values show that each count lands under its own name; with the zeros above,
  // a swap would go unnoticed.
  json_field_review(again, Counts{1765963800000, 7, 5, true});
  again.end_object();
  EXPECT_EQ(again.take(), R"({"review":{"firstOkAt":1765963800000,"ok":7,"lastErrorAt":5,"lastOk":true}})");
}

}  // namespace
}  // namespace palvorin::records
