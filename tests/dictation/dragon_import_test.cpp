/*
 * Follows an exported word list from raw bytes to the sorted result, stage by stage and then as a
 * whole. Bytes become code points, a line scan or an XML scan hands raw entries to a callback, and
 * cleaning trims or refuses an entry. parse_dragon_vocabulary then merges duplicates, counts what
 * is common or already listed, and fills the word list up to the room it is given. The stages
 * share no state, so most tests are tables of one input and its expected output, and failures come
 * back as a German message for the user.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "dictation/dragon_import.hpp"
#include "records/record.hpp"

namespace palvorin::dictation {
namespace {

using Words = std::vector<std::string>;

// Each view is copied into a string inside the callback, because the converted input is a
// temporary that is gone once the scan statement ends.
template <class Scan>
Words entries_of(Scan scan, std::string_view text) {
  Words out;
  scan(base::text_to_chars(text),
       [&](std::u32string_view e) { out.push_back(base::chars_to_text(e)); });
  return out;
}

std::u32string u32(std::string_view utf8) {
  return base::text_to_chars(utf8);
}

std::expected<ImportResult, std::string> parse(std::string_view bytes, const Words& existing = {},
                                               std::size_t room = 100) {
  return parse_dragon_vocabulary(bytes, existing, room);
}

TEST(DragonImport, DecodesByMarkZeroBytesUtf8OrCodePage) {
  using namespace std::string_literals;
  // Without a mark, zero bytes at one parity of offset decide for UTF-16: "A\0B\0" has two of two
  // at odd offsets, "a\0bc" only one of two and stays as it is. The s suffix keeps zero bytes in
  // the input, where a plain literal would be cut at the first one.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"little-endian mark", "\xFF\xFE" "A\0\xFC\0"s, "Aü"},
      {"big-endian mark", "\xFE\xFF" "\0A\0\xFC"s, "Aü"},
      {"UTF-8 mark, broken byte replaced", "\xEF\xBB\xBF" "A\xFF"s, "A\uFFFD"},
      {"zero bytes at odd offsets", "A\0B\0"s, "AB"},
      {"zero bytes at even offsets", "\0A\0B"s, "AB"},
      {"last odd byte ignored", "A\0B\0C"s, "AB"},
      {"surrogate pair and a lone one", "\xFF\xFE" "\x3D\xD8\x00\xDE" "\x00\xDC"s, "\U0001F600\uFFFD"},
      {"half zeros are not enough", "a\0bc"s, "a\0bc"s},
      {"three bytes are never UTF-16", "a\0b"s, "a\0b"s},
      {"valid UTF-8", "Gr\xC3\xBC" "ezi"s, "Grüezi"},
      {"Windows-1252", "Gr\xFC" "ezi \x80\x81\x8A\x9F"s, "Grüezi €\uFFFDŠŸ"},
      {"only a mark", "\xFF\xFE"s, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::chars_to_text(decode_vocabulary_bytes(c.bytes)), c.text) << c.name;
}

TEST(DragonImport, PlainLines) {
  // The line scan cuts at a backslash or tab and skips lines that start with # or @ after blanks.
  // It leaves the carriage return, the empty line and the outer spaces in place, since trimming
  // belongs to clean_dragon_entry.
  EXPECT_EQ(entries_of(dragon_line_entries,
                       "Grüezi\\grueezi\nAbk.\tAbkürzung\n# Kommentar\n  @Benutzer\nWort\r\n\n  Brixel  "),
            (Words{"Grüezi", "Abk.", "Wort\r", "", "  Brixel  "}));
}

TEST(DragonImport, CleansEntries) {
  // Trimming goes on inside stripped quotes, so "' Xaver '" loses its quotes and then its spaces.
  // Lengths from 2 to 40 characters pass: the alphabet plus a to n makes 26 + 14 = 40, and one
  // more letter is refused.
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"  'Hallo   Welt'  ", "Hallo Welt"},
      {"\"'Xaver'\"", "Xaver"},
      {"' Xaver '", "Xaver"},
      {"„Xaver“", "„Xaver“"},  // only straight quote marks are stripped
      {"A", std::nullopt},
      {"Ab", "Ab"},
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "Abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmno", std::nullopt},
      {"---", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\u0080b", std::nullopt},
      {"a\u0085b", "a b"},  // a white-space character of the C1 range
      {"a\tb", "a b"},
      {"alt => neu", std::nullopt},  // would become a replacement rule
      {"a=b", "a=b"},
  };
  for (const auto& [raw, want] : cases) {
    const auto got = clean_dragon_entry(u32(raw));
    if (want) {
      ASSERT_TRUE(got) << raw;
      EXPECT_EQ(base::chars_to_text(*got), *want) << raw;
    } else {
      EXPECT_FALSE(got) << raw;
    }
  }
}

TEST(DragonImport, DecodesEntities) {
  // Whatever can't be decoded stays as written, including surrogates and values above 0x10FFFF.
  // After a failed "&" the scan resumes at the next character, so "&&amp;;" keeps its first "&",
  // decodes "&amp;" and ends as "&&;".
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#65;&#x42;&#X43;&#+68;&#x+45;&#00000070;", "ABCDEF"},
      {"&AMP;&euro;&#xD800;&#x110000;&#4294967296;&#;&#x;&#-1;", "&AMP;&euro;&#xD800;&#x110000;&#4294967296;&#;&#x;&#-1;"},
      {"&#0000000065;", "&#0000000065;"},  // a name of 10 characters is too long
      {"a &amp b", "a &amp b"},
      {"&&amp;;", "&&;"},
      {"&#x1F600;", "\U0001F600"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base::chars_to_text(decode_xml_entities(u32(in))), out) << in;
}

TEST(DragonImport, ScansXml) {
  // This is a tolerant scan and not a full XML parser: it reads words inside comments too, ignores
  // namespace prefixes and gives nothing for an element that is left open or holds another
  // element.
  const std::pair<const char*, Words> cases[] = {
      {"<Word>Gross &amp; Klein</Word>", {"Gross & Klein"}},
      {"<word>Xaver</WORD>", {}},
      {"<ns:Phrase>Stand-up</ns:Phrase>", {"Stand-up"}},
      {"<Entry written='Xaver'/>", {"Xaver"}},
      {"<Entry  Written = \"Zed\" x:term='T&lt;1'>", {"Zed", "T<1"}},
      {"<Entry a=b written='Xaver'>", {}},  // the scan stops at an unquoted value
      {"<Entry written='Xaver>", {}},
      {"<Word/>", {}},
      {"<Word>&euro;</Word>", {"&euro;"}},
      {"<Word><Sub>x</Sub></Word>", {}},
      {"<Word>offen", {}},
      {"<?xml version=\"1.0\"?><!-- <Word>Alt</Word> --><Lexicon><CustomWord>Neu</CustomWord></Lexicon>",
       {"Alt", "Neu"}},
      {"<WrittenForm>a</WrittenForm><written_form>b</written_form><Term>c</Term><Other>d</Other>",
       {"a", "b", "c"}},
      {"<Word x", {}},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(entries_of(dragon_xml_entries, xml), want) << xml;
}

TEST(DragonImport, SortsEntriesIntoTheResult) {
  const std::string file =
      "Grüezi\ngrüezi\nGRÜEZI\n"      // one entry, first spelling
      "Projekt\n"                     // common: known
      "Projekt-Plan\nProjekt Alpha\n"  // hyphen and phrase: never known
      "iPhone\nMP3\n"                  // special form: never known
      "Brixel\n"                       // already in the list, any case
      "Chando\nDromel\n";
  // The 11 lines hold 9 different entries. One is common and one is already listed, which leaves 7
  // new ones for a room of 5, so 2 are left out and 5 + 1 + 1 + 2 gives found again.
  const auto r = parse(file, {" BRIXEL ", "Wort"}, 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->words, (Words{"Grüezi", "Projekt-Plan", "Projekt Alpha", "iPhone", "MP3"}));
  EXPECT_EQ(r->found, 9u);
  EXPECT_EQ(r->known, 1u);
  EXPECT_EQ(r->already, 1u);
  EXPECT_EQ(r->left_out, 2u);
  EXPECT_EQ(records::to_json(*r),
            R"({"words":["Grüezi","Projekt-Plan","Projekt Alpha","iPhone","MP3"],"found":9,"known":1,)"
            R"("already":1,"left_out":2})");

  // With no room the import still succeeds, and its counts tell the user why no word was added.
  const auto none = parse("Xaver\nBrixel\nProjekt\n", {}, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->words, Words{});
  EXPECT_EQ(none->left_out, 2u);
  EXPECT_EQ(none->known, 1u);
}

TEST(DragonImport, RefusesEmptyAndWholeVocabularies) {
  const std::string no_words = "In der Datei stehen keine Wörter, die Orlenta lesen kann.";
  // No bytes, a mark without text, and lines that are all skipped or refused end in the same
  // message.
  for (std::string bytes : {std::string(), std::string("\xFF\xFE"), std::string("# nur\n---\nA\n")}) {
    EXPECT_EQ(parse(bytes), std::unexpected(no_words)) << bytes;
  }
  std::string file;
  // The limit applies to different entries and not to the room: 5000 are accepted although only
  // 100 fit, and the 5001st makes the whole import fail.
  for (int i = 0; i < 5000; ++i) file += "Wort" + std::to_string(i) + "\n";
  file += "wort0\n";  // a duplicate is not counted
  const auto r = parse(file, {}, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->found, 5000u);
  EXPECT_EQ(r->words.size(), 100u);
  EXPECT_EQ(r->left_out, 4900u);
  EXPECT_EQ(parse(file + "Wort5000\n"),
            std::unexpected(std::string(
                "Das ist der ganze Dragon-Wortschatz. Bitte in Dragon nur die eigenen Wörter exportieren.")));
}

}  // namespace
}  // namespace palvorin::dictation
