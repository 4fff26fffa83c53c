#include <cfloat>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/ducked.hpp"

namespace palvorin::records {
namespace {

// A 32-bit level beyond the float range would read as infinity, which the
// writer could only give back as null; it is refused like any number out of
// range, from text and from a parsed value alike.
TEST(Ducked, LevelsOutsideTheFloatRangeAreRefused) {
  struct Case {
    const char* level;
    std::optional<float> reads;  // nothing: refused
  };
  const Case cases[] = {
      {"0.8", 0.8f},
      {"3.4028235e+38", FLT_MAX},
      {"-3.4028235e38", -FLT_MAX},
      {"3.4028235677973362e38", FLT_MAX},  // just below half a step past the largest float
      {"3.4028235677973366e38", std::nullopt},  // half a step: rounds to infinity
      {"-3.4028235677973366e38", std::nullopt},
      {"1e39", std::nullopt},
      {"1e-50", 0.0f},  // too small underflows to zero, as for 64-bit values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string text = std::string(R"({"device":"spk","original":)") + c.level + R"(,"set":0.5})";
    const auto from_text = from_json_text<Ducked>(text);
    const auto from_value = from_json_value<Ducked>(nlohmann::json::parse(text));
    if (c.reads) {
      ASSERT_TRUE(from_text) << from_text.error();
      ASSERT_TRUE(from_value) << from_value.error();
      EXPECT_EQ(from_text->original, *c.reads);
      EXPECT_EQ(from_value->original, *c.reads);
    } else {
      ASSERT_FALSE(from_text);
      EXPECT_EQ(from_text.error(),
                "number out of range at line 1 column " + std::to_string(27 + std::strlen(c.level)));
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error(), "number out of range");
    }
  }
}

}  // namespace
}  // namespace palvorin::records
