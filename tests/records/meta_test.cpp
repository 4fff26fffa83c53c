/*
 * Checks the text form of a recording's record in memory, without folders or files being written.
 * meta_text produces the text and from_json_text<Meta> reads it, so the id here is the one in the
 * text. The first two tests fix the complete output for a full and an empty record, and the others
 * cover enumeration values and the errors raised inside nested records.
 */
#include <gtest/gtest.h>

#include "records/meta.hpp"
#include "records/meta_samples.hpp"

namespace palvorin::records {
namespace {

using testing::full_meta;
using testing::golden;

TEST(MetaForm, FullRecordMatchesGoldenFileAndReadsBack) {
  const std::string expected = golden("meta_full.json");
  // An unreadable golden file arrives as an empty string; stopping here names that cause instead
  // of showing a long text difference.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(meta_text(full_meta()), expected);

  auto back = from_json_text<Meta>(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full_meta());
}

TEST(MetaForm, NothingSetLeavesOutTheFiveKeysAndWritesNullsForTheRest) {
  // The keys left out are domains, context, node, template and event. Other unset optional
  // members, such as kind or summary, stay in the text as null.
  const std::string text = meta_text(Meta{});
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"\",\n"
            "  \"kind\": null,\n"
            "  \"state\": null,\n"
            "  \"createdAt\": 0,\n"
            "  \"endedAt\": null,\n"
            "  \"language\": \"\",\n"
            "  \"smooth\": false,\n"
            "  \"words\": [],\n"
            "  \"text\": null,\n"
            "  \"original\": null,\n"
            "  \"transcribed\": 0,\n"
            "  \"lines\": [],\n"
            "  \"lastSpeakers\": [],\n"
            "  \"speakers\": 0,\n"
            "  \"me\": null,\n"
            "  \"summary\": null,\n"
            "  \"attempts\": 0,\n"
            "  \"nextTry\": 0,\n"
            "  \"error\": null,\n"
            "  \"failed\": false,\n"
            "  \"audioDeleted\": false\n"
            "}");
  auto back = from_json_text<Meta>(text);
  ASSERT_TRUE(back) << back.error();
  // Shows that a left-out key reads back as its default, so dropping the five loses nothing.
  EXPECT_EQ(*back, Meta{});
}

TEST(MetaForm, EnumerationsWriteTheirTextsAndRefuseOtherCases) {
  Meta m;
  m.kind = RecordingKind::Dictation;
  m.state = RecordingState::Pending;
  const std::string text = meta_text(m);
  // The searched text spans both lines, so it also checks that state directly follows kind.
  EXPECT_NE(text.find("\"kind\": \"dictation\",\n  \"state\": \"pending\""), std::string::npos);

  // Besides a plain string, a value may be an object with exactly one member whose value is null.
  // An empty object or one with two members is refused by its length, and {"meeting":1} for its
  // non-null content. Matching is case-sensitive.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"Meeting"})", "unknown variant `Meeting`"},
      {R"({"state":"waiting"})", "unknown variant `waiting`"},
      {R"({"kind":{"meeting":1}})", "invalid type: integer `1`"},
      {R"({"kind":{}})", "invalid length 0"},
      {R"({"kind":{"meeting":null,"dictation":null}})", "invalid length 2"},
      {R"({"kind":7})", "invalid type: integer `7`, expected enum RecordingKind"},
  };
  for (const auto& [in, error] : refused) {
    auto r = from_json_text<Meta>(in);
    ASSERT_FALSE(r) << in;
    // Only the start is compared, which leaves the position at the end of the message out of the
    // table.
    EXPECT_TRUE(r.error().starts_with(error)) << in << " -> " << r.error();
  }
  auto unit = from_json_text<Meta>(R"({"kind":{"meeting":null},"state":{"done":null}})");
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(unit->kind, RecordingKind::Meeting);
  EXPECT_EQ(unit->state, RecordingState::Done);
}

TEST(MetaForm, MemberReadersReportTheRecordThatBroke) {
  // The message names the innermost record at fault: a line with three values is reported as a
  // short Line, not as a bad Meta. A speaker pair with one name is a length error, while a third
  // name counts as trailing characters because the reader stops after two.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"lines":[["Sprecher 1",0,1]]})", "invalid length 3, expected struct Line with 4 elements"},
      {R"({"lines":[{"speaker":"a","start":0,"text":"x"}]})", "missing field `end`"},
      {R"({"lastSpeakers":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"lastSpeakers":[["A","B","C"]]})", "trailing characters"},
      {R"({"context":{"material":null}})", "missing field `field`"},
      {R"({"attempts":1,"attempts":1})", "duplicate field `attempts`"},
  };
  for (const auto& [in, error] : cases) {
    auto r = from_json_text<Meta>(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().starts_with(error)) << in << " -> " << r.error();
  }
}

}  // namespace
}  // namespace palvorin::records
