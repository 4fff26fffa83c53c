/*
 * Checks how the service address is chosen: first from the environment or the built-in default,
 * then, for dictation, whether the Swiss node replaces it.
 */
#include <gtest/gtest.h>

#include "service/api.hpp"
#include "service/endpoints.hpp"

namespace palvorin::service {
namespace {

TEST(ApiBaseUrl, TakesTheEnvironmentWithoutTrailingSlashes) {
  const std::string fallback(kDefaultServiceEndpoint);
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  // Only slashes at the very end are cut, so a blank after the slash protects it. An empty value
  // counts as set and does not bring back the default.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://example.test/api//", "https://example.test/api"},
      {"https://example.test/ ", "https://example.test/ "},
      {"", ""},
      {"///", ""},
      {"https://b\xC3\xA4r.test/", "https://b\xC3\xA4r.test"},
      {"https://bad\xFF.test", fallback},     // not UTF-8: counts as unset
      {"https://bad\xC0\xAF.test", fallback}, // overlong "/"
      {"https://bad\xED\xA0\x80.test", fallback},  // a surrogate
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["PALVORIN_API"] = *c.value;
    EXPECT_EQ(api_base_url(platform::fixed_env(vars)), c.base) << c.value.value_or("(unset)");
  }
}

TEST(DictateBase, SwissNodeOnlyForTheDefaultEndpoint) {
  const std::string def(kDefaultServiceEndpoint);
  const std::string swiss(kSwissServiceEndpoint);
  struct Case {
    std::string base;
    std::optional<std::string> stored;
    std::string expected;
  };
  // The stored address loses surrounding blanks and then its slashes; if nothing remains, as with
  // " / ", the built-in Swiss node is used. Even one extra slash makes the base differ from the
  // default, and it is then returned unchanged.
  const Case cases[] = {
      {def, std::nullopt, swiss},
      {def, "   ", swiss},
      {def, " \thttps://node.example.ch/ \n", "https://node.example.ch"},
      {def, "https://node.example.ch//", "https://node.example.ch"},
      {def, " / ", swiss},
      {def + "/", "https://node.example.ch", def + "/"},
      {"http://127.0.0.1:9", "https://node.example.ch", "http://127.0.0.1:9"},
      {"", "https://node.example.ch", ""},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto lookup = [&](std::string_view base) {
      ++asked;
      EXPECT_EQ(base, def);
      return c.stored;
    };
    EXPECT_EQ(dictate_base(c.base, lookup), c.expected) << c.base << " / " << c.stored.value_or("-");
    // The stored address is looked up exactly once for the default base and not at all for
    // another.
    EXPECT_EQ(asked, c.base == def ? 1 : 0) << c.base;
  }
}

}  // namespace
}  // namespace palvorin::service
