/*
 * Checks the readers for lists of feed entries, frames and leftovers. A parse call gives either
 * the complete list or one error text with its position, so a single bad element costs the whole
 * list. Elements may be objects with named members or arrays with the values in a fixed order, and
 * the tests mix both forms. The last test works one level lower, on a TextSource that it steps
 * through itself.
 */
#include <gtest/gtest.h>

#include "records/lists.hpp"

namespace palvorin::records {
namespace {

TEST(FeedEntries, ReadWithDefaultsAndLastPlatformWins) {
  // The adjacent raw strings form one JSON text. A repeated key inside platforms is allowed and
  // the later value wins, unlike a repeated member of a record, which is refused (see the len case
  // below). The unknown member "more" is skipped along with its nested value.
  auto r = parse_feed_entries(
      R"([{"title":"Neu"},["Zwei",{"windows":"a","windows":"b","alle":"c"}],)"
      R"({"status":"live","title":"Drei","more":[1]}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].title, "Neu");
  EXPECT_TRUE((*r)[0].platforms.empty());
  EXPECT_FALSE((*r)[0].status);
  EXPECT_EQ((*r)[1].platforms.at("windows"), "b");
  EXPECT_EQ((*r)[1].platforms.at("alle"), "c");
  EXPECT_EQ((*r)[2].status, "live");
}

TEST(Frames, EmptyFormsAndExtraMembers) {
  // No member of a frame is required, so both {} and [] give an empty one, and null counts as
  // absent. In array form the order is module, function, file, line.
  auto r = parse_frames(R"([{},[],{"line":12,"column":3},{"line":null},["m","f","x.cpp",7]])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_FALSE((*r)[0].module || (*r)[0].function || (*r)[0].file || (*r)[0].line);
  EXPECT_FALSE((*r)[1].line);
  EXPECT_EQ((*r)[2].line, 12u);
  EXPECT_FALSE((*r)[3].line);
  EXPECT_EQ((*r)[4].file, "x.cpp");
}

TEST(Leftovers, ObjectAndArrayFormAgree) {
  auto r = parse_leftovers(
      R"([{"path":"a/b","len":18446744073709551615,"modified":5},["c",1,2]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].len, 18446744073709551615ull);
  EXPECT_EQ((*r)[1].path, "c");
  EXPECT_EQ((*r)[1].modified, 2u);
}

TEST(Lists, EmptyArraysReadAsEmptyLists) {
  EXPECT_TRUE(parse_feed_entries("[]")->empty());
  EXPECT_TRUE(parse_frames("[]")->empty());
  EXPECT_TRUE(parse_leftovers("[]")->empty());
}

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // Success becomes the word "read", so a row that should have failed shows up as a plain text
  // mismatch. Calling error() on a successful result would be undefined.
  return r ? "read" : r.error();
}

TEST(Lists, OneBadElementFailsTheWholeList) {
  // Columns count from 1 and point at the character where reading gave up. In [["a",1]] the inner
  // closing bracket is the eighth character, hence column 8. Too few array elements are reported
  // as a length, but too many as trailing characters, at the first surplus element. An integer one
  // above the 64-bit limit is taken as floating point and refused for its type.
  const std::pair<std::string, const char*> cases[] = {
      {error_of(parse_feed_entries(R"([{"title":"a","platforms":null}])")),
       "invalid type: null, expected a map at line 1 column 30"},
      {error_of(parse_feed_entries(R"([[]])")),
       "invalid length 0, expected struct FeedEntry with 3 elements at line 1 column 3"},
      {error_of(parse_feed_entries(R"([["a",{},null,1]])")),
       "trailing characters at line 1 column 15"},
      {error_of(parse_feed_entries(R"(null)")),
       "invalid type: null, expected a sequence at line 1 column 4"},
      {error_of(parse_frames(R"([{"line":"12"}])")),
       "invalid type: string \"12\", expected u32 at line 1 column 13"},
      {error_of(parse_frames(R"([7])")),
       "invalid type: integer `7`, expected struct Frame at line 1 column 2"},
      {error_of(parse_frames(R"([[null,null,null,null,null]])")),
       "trailing characters at line 1 column 23"},
      {error_of(parse_leftovers(R"([{"path":"a","len":1}])")),
       "missing field `modified` at line 1 column 21"},
      {error_of(parse_leftovers(R"([["a",1]])")),
       "invalid length 2, expected struct Leftover with 3 elements at line 1 column 8"},
      {error_of(parse_leftovers(R"([["a",1,2,3]])")),
       "trailing characters at line 1 column 11"},
      {error_of(parse_leftovers(R"([{"path":"a","len":18446744073709551616,"modified":1}])"))
           ,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 39"},
      {error_of(parse_leftovers(R"([{"path":"a","len":1,"len":1,"modified":1}])"))
           ,
       "duplicate field `len` at line 1 column 26"},
  };
  for (const auto& [got, error] : cases) EXPECT_EQ(got, error);
}

TEST(Lists, ListReaderLeavesTheTextAfterTheList) {
  TextSource src(R"({"frames":[{"line":1}],"after":true})");
  src.begin_object();
  ASSERT_EQ(src.next_key(), "frames");
  // The list reader must stop right behind the closing bracket; had it consumed more, the next key
  // could not be "after".
  EXPECT_EQ(parse_frame(src).size(), 1u);
  ASSERT_EQ(src.next_key(), "after");
  // Looking at the token does not consume it, so the value can still be read on the next line.
  EXPECT_EQ(src.peek(), Token::Bool);
  EXPECT_TRUE(src.boolean());
  EXPECT_FALSE(src.next_key());
  src.finish();
}

}  // namespace
}  // namespace palvorin::records
