/*
 * Checks how a record's optional context is read from stored JSON, written back and turned into
 * the shorter service form. Reading and writing go through the surrounding Meta, so a malformed
 * context shows up as a failure of the whole record. The service form is made from a ContextFile
 * alone and drops values that the stored form keeps.
 */
#include <gtest/gtest.h>

#include "records/context.hpp"
#include "records/meta.hpp"

namespace palvorin::records {
namespace {

// A null context reads as none, while a malformed one makes the record unreadable. The array form
// is positional and only its last element, tone, may be missing: three or four elements read, one
// or five don't.
TEST(ContextFile, StoredFormReadsObjectsArraysAndNull) {
  struct Case {
    const char* in;
    std::optional<ContextFile> expected;  // nothing: no context
    bool readable = true;
  };
  const Case cases[] = {
      {R"({"context":{"field":"mail"}})", ContextFile{"mail", std::nullopt, false, std::nullopt}},
      {R"({"context":null})", std::nullopt},
      {R"({"context":["chat",null]})", ContextFile{"chat", std::nullopt, false, std::nullopt}},
      {R"({"context":["note","x",true]})", ContextFile{"note", "x", true, std::nullopt}},
      {R"({"context":["note","x",true,"casual"]})", ContextFile{"note", "x", true, "casual"}},
      {R"({"context":{"tone":null,"x":1,"formulate":true,"field":"chat"}})",
       ContextFile{"chat", std::nullopt, true, std::nullopt}},
      {R"({"context":["chat"]})", std::nullopt, false},
      {R"({"context":["chat",null,false,null,1]})", std::nullopt, false},
      {R"({"context":{"material":"x"}})", std::nullopt, false},
      {R"({"context":{"field":"a","field":"a"}})", std::nullopt, false},
      {R"({"context":{"field":null}})", std::nullopt, false},
      {R"({"context":"mail"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<Meta>(c.in);
    ASSERT_EQ(r.has_value(), c.readable) << c.in;
    if (r) {
      EXPECT_EQ(r->context, c.expected) << c.in;
    }
  }
}

TEST(ContextFile, StoredFormWritesMaterialAlwaysAndToneOnlyWhenPresent) {
  Meta m;
  m.context = ContextFile{"mail", std::nullopt, false, std::nullopt};
  // The fragment runs through the closing brace right after formulate, which proves that no tone
  // was written, not even as null.
  EXPECT_NE(meta_text(m).find("  \"context\": {\n    \"field\": \"mail\",\n    \"material\": null,\n"
                              "    \"formulate\": false\n  },\n"),
            std::string::npos);
  m.context = std::nullopt;
  EXPECT_EQ(meta_text(m).find("context"), std::string::npos);
}

// Field names match exactly, so "Mail" and "e-mail" both become "other". A tone of "auto" or
// "Formal" is left out. Empty material is still sent, because only missing material is dropped.
TEST(ContextFile, ServiceFormMapsAndLeavesOut) {
  const std::pair<ContextFile, const char*> cases[] = {
      {{"note", std::nullopt, false, std::nullopt}, R"({"field":"note"})"},
      {{"prompt", "Text", true, "formal"}, R"({"field":"prompt","material":"Text","formulate":true,"tone":"formal"})"},
      {{"Mail", std::nullopt, false, "casual"}, R"({"field":"other","tone":"casual"})"},
      {{"e-mail", "", false, "auto"}, R"({"field":"other","material":""})"},
      {{"document", std::nullopt, true, "Formal"}, R"({"field":"document","formulate":true})"},
  };
  for (const auto& [context, expected] : cases) EXPECT_EQ(context_service_json(context), expected);
}

}  // namespace
}  // namespace palvorin::records
