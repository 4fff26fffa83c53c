/*
 * Tests the two clean-up steps for transcribed text: user fix-ups and the removal of noise
 * annotations. Fix-up text is parsed into pairs, which serve either as vocabulary hints or as
 * replacements, so the later fix-up tests feed on the parser checked first. Annotation removal is
 * checked with a table and then against a slow, literal version of the rules on random text. One
 * test checks no service function but a property of ICU's case mappings that the replacement
 * relies on.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "service/text_cleanup.hpp"

namespace palvorin::service {
namespace {

using Pairs = std::vector<FixupPair>;

TEST(Fixups, ParsesLinesIntoPairs) {
  // The first arrow splits a line and both sides are trimmed, including Unicode spaces. A line
  // without an arrow becomes a pair with an empty left side. An arrow with nothing before it
  // yields no pair, while one with nothing after it is kept and means deletion.
  const struct {
    const char* text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"\n  \n\t\r\n", {}},
      {"=> richtig", {}},
      {"falsch =>", {{"falsch", ""}}},
      {"  Wort  ", {{"", "Wort"}}},
      {"\u00A0Wort\u3000", {{"", "Wort"}}},
      {"a => b => c", {{"a", "b => c"}}},
      {"falsch => richtig\r\nWort\r\n", {{"falsch", "richtig"}, {"", "Wort"}}},
      {"x => y\nx => y", {{"x", "y"}, {"x", "y"}}},  // no removal of duplicates
  };
  for (const auto& c : cases) EXPECT_EQ(service::parse_fixups(c.text), c.pairs) << c.text;
}

TEST(Fixups, HintsAreRightSidesWithinLimits) {
  EXPECT_TRUE(service::pick_vocabulary_hints(service::parse_fixups("\n\n")).empty());
  EXPECT_TRUE(service::pick_vocabulary_hints(service::parse_fixups("falsch =>")).empty());

  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += "ä";  // counted in characters, not bytes
  forty_one = forty + "x";
  // Repeats are recognised by exact spelling, so "Müller" and "müller" both stay and the second
  // "Müller" goes. The 41-character entry is dropped whole, not shortened, and the order of the
  // pairs is kept.
  const auto hints = service::pick_vocabulary_hints({{"links", "Müller"},
                                                     {"", "müller"},
                                                     {"", "Müller"},
                                                     {"", forty},
                                                     {"", forty_one},
                                                     {"", "  "}});
  EXPECT_EQ(hints, (std::vector<std::string>{"Müller", "müller", forty}));

  Pairs many;
  for (int i = 0; i < 101; ++i) many.push_back({"", std::string("w").append(std::to_string(i))});
  many.insert(many.begin() + 1, {"", "w0"});  // a repeat does not use up a place
  // The list is w0, w0, w1 and so on up to w100. Without the repeat, w0 to w99 fill the 100 places
  // and w100 is left out; if the repeat took a place, the last hint would be w98.
  const auto limited = service::pick_vocabulary_hints(many);
  ASSERT_EQ(limited.size(), kMaxHints);
  EXPECT_EQ(limited.back(), "w99");
}

TEST(Fixups, AppliesPairsInOrderIgnoringCase) {
  // Each pair runs over the result of the pair before it: "a => b" then "b => c" turns "a" into
  // "c", but the other order stops at "b". Within one pair, inserted text is not searched again,
  // so "a => aa" ends after one replacement. Matches may lie inside words, as "Testfall" shows.
  const struct {
    const char* fixups;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "  Hallo\n Welt ", "  Hallo\n Welt "},
      {"Wort", "Wort wort", "Wort wort"},  // plain words only serve as hints
      {"test => Prüfung", "Test TEST Testfall", "Prüfung Prüfung Prüfungfall"},
      {"a => b\nb => c", "a", "c"},
      {"b => c\na => b", "a", "b"},
      {"aa => a", "aaaa", "aa"},
      {"a => aa", "a", "aa"},
      {"falsch =>", "Falsch oder  FALSCH", " oder  "},  // white space is not touched
      {"hallo => HALLO", "Hallo hallo", "HALLO HALLO"},
      {"ÄRGER => Freude", "ärger, Ärger", "Freude, Freude"},
      {"straße => Gasse", "STRASSE Straße", "STRASSE Gasse"},  // no ß folding here
      // Final sigma: the text's "Σ" compares as "σ", the final form "ς" is
      // its own lower case and does not match.
      {"ΟΔΟΣ => Weg", "ΟΔΟΣ οδος οδοσ", "Weg οδος Weg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::apply_fixups(c.in, service::parse_fixups(c.fixups)), c.out) << c.fixups;
}

TEST(Fixups, ComparisonCharacterIsFirstOfFullLowerCase) {
  // apply_fixups compares with ICU's simple lower-case mapping; this holds only
  // while it is the first character of the full mapping for every code point.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, and the unsafe macros below don't
    // check for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2], dst[8];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, c);
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale, so the result doesn't depend on the
    // machine's language settings. Each code point is mapped alone, so the context rule for a
    // final sigma can't apply.
    const int32_t n = u_strToLower(dst, 8, src, len, "", &err);
    ASSERT_TRUE(U_SUCCESS(err) && n > 0);
    UChar32 first;
    int32_t i = 0;
    // Reads a whole code point, since a lower-case letter beyond U+FFFF takes two units. For "İ"
    // (U+0130) the full mapping gives "i" and a combining dot; only the "i" is compared with the
    // simple mapping.
    U16_NEXT_UNSAFE(dst, i, first);
    ASSERT_EQ(first, u_tolower(c)) << std::hex << c;
  }
}

TEST(NoiseAnnotations, RemovesOnlyQualifyingAnnotations) {
  const std::string star30(30, 'x'), star31(31, 'x');
  // Padding inside round brackets has no length limit: the content here is 65 characters long and
  // still counts as "Musik".
  const std::string spaced = "(" + std::string(30, ' ') + "Musik" + std::string(30, ' ') + ")";
  // The 30 are characters, not bytes: each "ä" takes two.
  std::string umlauts30, umlauts31;
  for (int i = 0; i < 30; ++i) umlauts30 += "ä";
  umlauts31 = umlauts30 + "ä";
  // Each kind of bracket has its own rule: square ones need capitals A to Z, spaces or
  // underscores, round ones a listed word in either case, and asterisks 1 to 30 characters of
  // whatever kind. White space is reduced to single spaces even where nothing is removed.
  const std::pair<std::string, std::string> cases[] = {
      {"Hallo [MUSIC] Welt", "Hallo Welt"},
      {"Hallo (Musik) Welt", "Hallo Welt"},
      {"(  Keine Sprache )", ""},
      {"(HINTERGRUNDGERÄUSCHE)", ""},
      {"(  hintergrundgeräusche\t)", ""},
      {"(hintergrundgeräuschex)", "(hintergrundgeräuschex)"},
      {spaced, ""},
      {"(Stille)(Räuspern) (no speech)", ""},
      {"(Musik", "(Musik"},
      {"(Mu sik) (Musikk)", "(Mu sik) (Musikk)"},
      {"Hallo (Lachen), Welt", "Hallo , Welt"},
      {"*räuspert sich*", ""},
      {"a *" + star30 + "* b", "a b"},
      {"a *" + star31 + "* b", "a *" + star31 + "* b"},
      {"a *" + umlauts30 + "* b", "a b"},
      {"a *" + umlauts31 + "* b", "a *" + umlauts31 + "* b"},
      {"**", "**"},
      {"* (Musik) *", ""},
      {"[Musik]", "[Musik]"},
      {"[]", "[]"},
      {"[Ä]", "[Ä]"},
      {"[ ]", ""},
      {"[NO_SPEECH] ok", "ok"},
      // A kept opener lets the text after it be scanned again.
      {"[a [MUSIC] b", "[a b"},
      {"[[MUSIC]]", "[]"},
      {"( (Musik) x", "( x"},
      {"*a (Musik) b", "*a b"},
      {"Zeile eins\nZeile\tzwei  ", "Zeile eins Zeile zwei"},
      {"  \n ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(service::strip_noise_annotations(in), out) << in;
}

// The annotation rules read literally: search for the closer from each opener.
std::string reference_strip(const std::u32string& s) {
  // The entries must be lower case, because the content is lowered before it is compared with them
  // as a whole.
  static const std::u32string words[] = {
      U"musik",     U"music",        U"applaus", U"applause", U"lachen",    U"laughter",
      U"räuspern",  U"stille",       U"silence", U"geräusch", U"geräusche", U"hintergrundgeräusche",
      U"no speech", U"keine sprache"};
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    const char32_t close = c == U'[' ? U']' : c == U'(' ? U')' : c == U'*' ? U'*' : 0;
    // The search starts after the opener, or an asterisk would find itself as its closer. The
    // nearest closer counts: in "[[MUSIC]]" the first bracket gets the content "[MUSIC", doesn't
    // qualify and stays, and the second is then removed with its closer, leaving "[]".
    const std::size_t at = close ? s.find(close, i + 1) : std::u32string::npos;
    if (at != std::u32string::npos) {
      const std::u32string inner = s.substr(i + 1, at - i - 1);
      bool removed = false;
      if (c == U'[') {
        removed = !inner.empty() &&
                  inner.find_first_not_of(U"ABCDEFGHIJKLMNOPQRSTUVWXYZ _") == std::u32string::npos;
      } else if (c == U'*') {
        removed = !inner.empty() && inner.size() <= 30;
      } else {
        // Trim only the ends (the alphabet below has no other white space).
        const auto a = inner.find_first_not_of(U" \t\n");
        const auto b = inner.find_last_not_of(U" \t\n");
        // Blank content has no first character to trim to, so "( )" stays, unlike "[ ]".
        if (a != std::u32string::npos) {
          std::u32string lower;
          for (char32_t ch : inner.substr(a, b - a + 1))
            lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch))));
          for (const auto& w : words) removed = removed || lower == w;
        }
      }
      if (removed) {
        // The loop then steps past the closer, so an asterisk that closed one annotation can't
        // open another: "*a*b*" becomes "b*".
        i = at;
        continue;
      }
    }
    // Only the opener itself is copied, so the scan goes on with the very next character and can
    // still find an annotation inside.
    out.push_back(c);
  }
  std::string joined;
  for (const auto& part : base::collect_text_parts(base::chars_to_text(out))) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

TEST(NoiseAnnotations, MatchesTheLiteralRulesOnRandomText) {
  // The asterisk is listed twice to come up more often. The string holds code points, so "ä" is
  // one entry and can't be split.
  const std::u32string alphabet = U"[]()** \nAMUSICmusikä_x";
  std::mt19937 rng(8);
  for (int round = 0; round < 3000; ++round) {
    std::u32string s;
    const std::size_t len = rng() % 40;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    // Random letters rarely spell a listed word, so every third text gets one. With an empty or
    // blank s the whole text goes; other content in front of "Musik" usually keeps the outer
    // bracket.
    if (round % 3 == 0) s = U"(" + s + U" Musik )";
    ASSERT_EQ(service::strip_noise_annotations(base::chars_to_text(s)), reference_strip(s))
        << base::chars_to_text(s);
  }
}

}  // namespace
}  // namespace palvorin::service
