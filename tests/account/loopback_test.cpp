/*
 * Checks the parts of the browser sign-in that need no socket, mostly by tables of input and
 * expected result. They follow a sign-in in order: a fresh state, the provider's page handed to an
 * opener, the query of the redirect taken apart, and the page or failure text shown at the end.
 * The query is matched byte for byte, without decoding, so state and grant are compared exactly as
 * they arrived. The tests share nothing; where an opener is needed, each case makes its own fake
 * and counts its calls.
 */
#include "account/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "account/browser_consent.hpp"
#include "platform/fake/opener.hpp"

namespace palvorin::account {
namespace {

TEST(SignInState, IsFreshLowerCaseHexOf16Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string state = new_sign_in_state();
    // Two hex digits for each of the 16 bytes, so leading zeros must be kept.
    ASSERT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    seen.insert(state);
  }
  // The set drops duplicates, so fifty entries mean that no state came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(QueryParam, TakesTheFirstExactNameAndDecodesNothing) {
  using Value = std::optional<std::string_view>;
  // An empty value and a missing name are different results: "state=&x=1" gives "", while
  // "State=a" gives nothing because case counts. The value runs to the next "&", so "grant=a=b"
  // yields "a=b", and empty parts between "&" are passed over.
  const struct {
    const char* query;
    const char* name;
    Value value;
  } cases[] = {
      {"state=a&grant=b", "grant", "b"},    {"state=a&state=b", "state", "a"},
      {"state&state=b", "state", "b"},  // a part without "=" is skipped
      {"state=&x=1", "state", ""},          {"State=a", "state", std::nullopt},
      {"st%61te=a", "state", std::nullopt}, {"state=a%2Db", "state", "a%2Db"},
      {"grant=a=b", "grant", "a=b"},        {"", "state", std::nullopt},
      {"&&state=z&", "state", "z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query << " " << c.name;
}

TEST(TokenChars, AreAsciiLettersDigitsHyphenAndUnderscore) {
  // Empty text passes, as it holds no bad character; a caller that needs a minimum length has to
  // check that itself.
  EXPECT_TRUE(token_chars_ok(""));
  EXPECT_TRUE(token_chars_ok("azAZ09-_"));
  // Each holds one kind of character that must fail, among them "%" and "+", which have a meaning
  // in queries, and "ä", whose UTF-8 bytes lie outside ASCII.
  for (const char* bad : {".", "a b", "a%2D", "ä", "a+b", "a/b", "\x7f"})
    EXPECT_FALSE(token_chars_ok(bad)) << bad;
}

TEST(AnswerPage, IsTheExactResponseWithTheBodyLengthInBytes) {
  const std::string title = "Fast fertig";
  // Its "ü" counts two bytes in the length.
  const std::string text = "Du kannst dieses Fenster schliessen und zurück zu Orlenta gehen.";
  const std::string response = oauth_answer_page(title, text);

  const std::size_t split = response.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The blank line is four bytes long, so the body starts at split + 4 and the header block
  // compared next ends with it.
  const std::string body = response.substr(split + 4);
  // The expected length comes from the body actually received, and size() counts bytes. A count of
  // characters would be one short for the "ü", and a browser would cut off the page's last byte.
  EXPECT_EQ(response.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
                "close\r\n\r\n");

  const std::string head =
      R"(<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Fast fertig</title><style>)";
  const std::string tail =
      ":root{color-scheme:light dark}body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
      "background:var(--ground);color:var(--text);display:flex;min-height:100vh;align-items:"
      "center;justify-content:center;margin:0}main{background:var(--surface);border:1px solid "
      "var(--line);border-radius:20px;padding:32px;max-width:420px;margin:16px}</style></head>"
      "<body><main><h1>Fast fertig</h1><p>" +
      text + "</p></main></body></html>";
  // These two must stop the test on failure: the sheet is cut out by subtracting both sizes, which
  // means nothing unless head and tail are really there.
  ASSERT_TRUE(body.starts_with(head)) << body;
  ASSERT_TRUE(body.ends_with(tail)) << body;

  // The colour sheet between them: a comment of four lines, then the
  // properties, one a line.
  const std::string sheet = body.substr(head.size(), body.size() - head.size() - tail.size());
  EXPECT_TRUE(sheet.starts_with("/*")) << sheet;
  const std::string comment = sheet.substr(0, sheet.find("*/"));
  // Three line breaks before the closing mark make four lines.
  EXPECT_EQ(std::count(comment.begin(), comment.end(), '\n'), 3) << comment;
  // Samples from the start and end of each block. The leading line break ties a match to the start
  // of a line, and the indent tells the colours of the media rule from those of the class.
  for (const char* line :
       {"\n:root {\n  --space-1: 0.25rem;\n", "\n  --space-9: 6rem;\n",
        "\n  --radius-s: 0.625rem;\n", "\n  --radius-pill: 999px;\n}\n",
        "\n:root {\n  --ground: #F4EFE7;\n", "\n  --accent: #D4430F;\n",
        "\n  --line-strong: #8A8378;\n}\n",
        "\n@media (prefers-color-scheme: dark) {\n  :root {\n    --ground: #0E0C0A;\n",
        "\n    --link: #FF7A4B;\n",
        "\n:root.dark {\n  --ground: #0E0C0A;\n  --surface: #191612;\n"})
    EXPECT_NE(sheet.find(line), std::string::npos) << line;
  // Nine colours light, nine in the media rule and nine for the class.
  std::size_t colours = 0;
  // Stepping one past each hit keeps the search from finding it again. Only values written as "#"
  // after a colon and a space count, so the spacing and radius lines are left out.
  for (std::size_t at = 0; (at = sheet.find(": #", at)) != std::string::npos; ++at) ++colours;
  EXPECT_EQ(colours, 27u);
}

TEST(SignInFailureText, NamesTheProviderByWord) {
  // "kalender" gives the same text for both providers. Words are matched with their case, so
  // "Abgebrochen" falls through to the general text, as does "google", the word a refusal carries
  // when the redirect gave no usable one.
  const struct {
    SignInProvider provider;
    const char* word;
    const char* text;
  } cases[] = {
      {SignInProvider::Microsoft, "kalender",
       "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den Kalender "
       "erlauben."},
      {SignInProvider::Google, "kalender",
       "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den Kalender "
       "erlauben."},
      {SignInProvider::Google, "unbestaetigt",
       "Deine E-Mail-Adresse ist bei Google nicht bestätigt. Melde dich mit dem Code per E-Mail "
       "an."},
      {SignInProvider::Microsoft, "abgebrochen", "Anmeldung mit Microsoft abgebrochen."},
      {SignInProvider::Google, "google",
       "Die Anmeldung mit Google hat nicht geklappt. Bitte nochmal."},
      {SignInProvider::Microsoft, "Abgebrochen",
       "Die Anmeldung mit Microsoft hat nicht geklappt. Bitte nochmal."},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_failure_text(c.provider, c.word), c.text) << c.word;
}

TEST(ProviderPage, OnlyTheProvidersHttpsOriginIsOpened) {
  // The length includes the slash after the host, which is why the good addresses below append
  // their path without one.
  EXPECT_EQ(sign_in_origin(SignInProvider::Google).size(), 28u);
  EXPECT_EQ(sign_in_origin(SignInProvider::Microsoft).size(), 34u);
  const std::string google(sign_in_origin(SignInProvider::Google));
  const std::string microsoft(sign_in_origin(SignInProvider::Microsoft));
  // The closing slash of the origin does the work in two refusals: a longer host that merely
  // begins with the provider's name has a dot in that place, and the bare host has nothing there.
  // An address of the other provider is refused as well.
  const struct {
    SignInProvider provider;
    std::string address;
    bool opened;
  } cases[] = {
      {SignInProvider::Google, google + "o/oauth2/auth?x=1", true},
      {SignInProvider::Microsoft, microsoft + "common/oauth2", true},
      {SignInProvider::Microsoft, google + "o/oauth2/auth", false},
      {SignInProvider::Google, "http://accounts.google.com/o", false},
      {SignInProvider::Google, "https://accounts.google.com.example.ch/", false},
      {SignInProvider::Google, "https://accounts.google.com", false},
      {SignInProvider::Google, "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    platform::fake::FakeOpener opener;
    const auto opened = open_provider_page(opener, c.provider, c.address);
    EXPECT_EQ(opened.has_value(), c.opened) << c.address;
    // error() may be read only when there is no value, hence the condition.
    if (!c.opened) {
      EXPECT_EQ(opened.error(), "Browser liess sich nicht öffnen.");
    }
    // A refusal must happen before the opener is called, so zero calls matter as much as the error
    // text.
    EXPECT_EQ(opener.calls().size(), c.opened ? 1u : 0u) << c.address;
  }
}

}  // namespace
}  // namespace palvorin::account
