/*
 * Checks reading and writing of two records that treat absence differently: a summary fills
 * missing members with defaults, while an event requires both of its members. Each accepts an
 * object or an array and refuses null, repeated members or surplus elements in the cases below.
 * The expected errors include the exact position, so a change in how far the reader gets before it
 * gives up shows here too.
 */
#include <gtest/gtest.h>

#include "records/event.hpp"
#include "records/summary.hpp"

namespace palvorin::records {
namespace {

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // A text accepted by mistake yields "read", which then fails the comparison with the expected
  // message instead of dereferencing an error that is not there.
  return r ? "read" : r.error();
}

TEST(Summary, ReadsDefaultsArraysAndNestedForms) {
  auto empty = parse_summary_json(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Summary{});
  // An array may stop early, even at once; the members it does not reach keep their defaults.
  EXPECT_EQ(*parse_summary_json("[]"), Summary{});

  auto two = parse_summary_json(R"(["Titel","Text"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title, "Titel");
  EXPECT_EQ(two->summary, "Text");

  auto nested = parse_summary_json(
      R"({"names":[{"speaker":"Sprecher 1"},["Sprecher 2","Anna",1]],"Title":"x","template":"",)"
      R"("sections":[{"title":"Risiken"}]})");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->title, "");
  EXPECT_EQ(nested->template_, "");
  EXPECT_EQ(nested->names, (std::vector<NameHint>{{"Sprecher 1", "", 0.0}, {"Sprecher 2", "Anna", 1.0}}));
  EXPECT_EQ(nested->sections, (std::vector<Section>{{"Risiken", {}}}));
}

TEST(Summary, RefusesNullsDuplicatesAndSurplusElements) {
  // The eight elements fill all the members, and the ninth is refused at its own first character,
  // column 28.
  EXPECT_EQ(error_of(parse_summary_json(R"(["a","b",[],[],[],[],"",[],1])")),
            "trailing characters at line 1 column 28");
  // A member may be missing but not null: leaving it out gives the default, null is an error of
  // type.
  EXPECT_EQ(error_of(parse_summary_json(R"({"template":null})")),
            "invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(error_of(parse_summary_json(R"({"decisions":null})")),
            "invalid type: null, expected a sequence at line 1 column 17");
  EXPECT_EQ(error_of(parse_summary_json(R"({"title":"a","title":"b"})")),
            "duplicate field `title` at line 1 column 20");
  EXPECT_EQ(error_of(parse_summary_json(R"(5)")), "invalid type: integer `5`, expected struct Summary at line 1 column 1");
  EXPECT_EQ(error_of(parse_summary_json(R"({} [])")), "trailing characters at line 1 column 4");
}

TEST(Summary, WritesSixMembersUnlessTemplateAndSectionsAreSet) {
  EXPECT_EQ(to_json(Summary{}),
            R"({"title":"","summary":"","decisions":[],"todos":[],"questions":[],"names":[]})");
  // Setting both extra members adds them after the usual six, and the empty items list inside the
  // section is written out rather than dropped.
  Summary s;
  s.template_ = "Projekt";
  s.sections = {{"Risiken", {}}};
  const std::string text = to_json(s);
  EXPECT_EQ(text,
            R"({"title":"","summary":"","decisions":[],"todos":[],"questions":[],"names":[],)"
            R"("template":"Projekt","sections":[{"title":"Risiken","items":[]}]})");
  EXPECT_EQ(*parse_summary_json(text), s);
}

TEST(Event, ReadsBothFormsAndRequiresEveryMember) {
  // start is unknown and skipped, and the two attendees mix the array form with an object in
  // swapped order; writing brings both into the same object form.
  auto e = parse_event_json(R"({"attendees":[["Anna","anna@example.test"],{"email":"","name":"B"}],"start":1,"title":"T"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, (Event{"T", {{"Anna", "anna@example.test"}, {"B", ""}}}));
  EXPECT_EQ(event_json(*e), R"({"title":"T","attendees":[{"name":"Anna","email":"anna@example.test"},{"name":"B","email":""}]})");
  EXPECT_EQ(event_json(*parse_event_json(R"({"title":"Leer","attendees":[]})")), R"({"title":"Leer","attendees":[]})");

  // When both members are missing, the first in declaration order is reported, here title. It is
  // noticed at the closing brace, hence column 2 for {} and column 13 for the row above it.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"title":"T"})", "missing field `attendees` at line 1 column 13"},
      {R"({})", "missing field `title` at line 1 column 2"},
      {R"({"title":"T","attendees":[["Anna"]]})",
       "invalid length 1, expected struct Attendee with 2 elements at line 1 column 34"},
      {R"({"title":"T","attendees":[{"name":"A","email":null}]})",
       "invalid type: null, expected a string at line 1 column 50"},
      {R"({"title":"T","attendees":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"(["T",[],1])", "trailing characters at line 1 column 9"},
  };
  for (const auto& [in, error] : refused) EXPECT_EQ(error_of(parse_event_json(in)), error) << in;
}

}  // namespace
}  // namespace palvorin::records
