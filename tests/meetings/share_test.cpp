/*
 * Checks the rules that decide who gets a meeting's protocol, how long a failed delivery waits and
 * what the delivered document contains. Addresses are first normalized, then filtered by the
 * team's setting and the user's own addresses, and finally reduced to attendees who have not
 * received the protocol yet. The document tests cover the replacement of speaker labels and the
 * fallbacks for missing texts. Everything here works on values in memory, without a service or
 * files.
 */
#include "meetings/share.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palvorin::meetings {
namespace {

using records::Setting;
using Addresses = std::vector<std::string>;

TEST(ShareAddresses, NormalizeTrimsStripsLowersAndChecks) {
  // The limit counts the bytes of the whole address: 249 plus the 5 of "@b.ch" makes 254.
  const std::string at_limit = std::string(249, 'x') + "@b.ch";  // 254 bytes
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  // White space at the ends goes first, including the Unicode kinds, then brackets, commas and
  // semicolons, and the rest is lowered, umlauts too. What remains needs exactly one @ with
  // something before it, and a domain with a dot that is neither first nor last.
  const Case cases[] = {
      {" Anna@Firma.CH\n", "anna@firma.ch"},
      {"\u00a0\u2003anna@firma.ch\u3000", "anna@firma.ch"},
      {"<Anna@Firma.ch>,", "anna@firma.ch"},
      {";,<<a@b.ch>>;,", "a@b.ch"},
      {"ÄNNE@Bücher.CH", "änne@bücher.ch"},
      {at_limit, at_limit},
      {"x" + at_limit, std::nullopt},  // 255 bytes
      {"", std::nullopt},
      {"anna", std::nullopt},
      {"@firma.ch", std::nullopt},
      {"a@b@firma.ch", std::nullopt},
      {"a@firmach", std::nullopt},
      {"a@.firma.ch", std::nullopt},
      {"a@firma.ch.", std::nullopt},
      {"a b@firma.ch", std::nullopt},
      {"a@firma\u00a0x.ch", std::nullopt},
      {"< a@b.ch >", std::nullopt},  // the blanks inside the brackets stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_address(c.text), c.address);
  }
}

TEST(ShareAddresses, ListsCompareTrimmedUnderAsciiCaseFolding) {
  // The list entries are trimmed and folded during the comparison, so they may be stored as typed.
  // Folding stops at ASCII here, unlike in normalize_address, which also lowers umlauts.
  const Addresses own{" Ich@Firma.ch ", "Änne@firma.ch"};
  EXPECT_TRUE(address_in_list(own, "ich@firma.ch"));
  EXPECT_TRUE(address_in_list(own, "\tICH@FIRMA.CH "));
  EXPECT_FALSE(address_in_list(own, "änne@firma.ch")) << "only ASCII letters fold";
  EXPECT_FALSE(address_in_list(own, "ich@firma.c"));
  EXPECT_FALSE(has_white_space("a@b.ch\u200b"));
  EXPECT_TRUE(has_white_space("a@b.ch\u2029"));
}

TEST(ShareAddresses, TypedTextSplitsAtBlanksCommasAndSemicolons) {
  EXPECT_EQ(typed_addresses(" a@b.ch,,b@b.ch;\n\nc@b.ch d@b.ch\u2003A@B.CH;nix;;<e@b.ch>,"),
            (Addresses{"a@b.ch", "b@b.ch", "c@b.ch", "d@b.ch", "e@b.ch"}));
  EXPECT_TRUE(typed_addresses(" ;, \n").empty());
}

TEST(ShareAddresses, TheTeamsRuleKeepsOwnRepeatedAndForeignAddressesOut) {
  const Addresses own{"ich@firma.ch", "kal@privat.ch"};
  const Addresses typed{"B@Firma.ch",    "x@other.ch",     "ICH@firma.ch", "b@firma.ch",
                        "kal@privat.ch", "y@sub.firma.ch", "kein",         "c@firma.ch"};
  struct Case {
    Setting setting;
    Addresses kept;
  };
  const Case cases[] = {
      {{"all", std::nullopt}, {"b@firma.ch", "x@other.ch", "y@sub.firma.ch", "c@firma.ch"}},
      {{"company", "firma.ch"}, {"b@firma.ch", "c@firma.ch"}},
      {{"company", "Firma.ch"}, {}},  // compared byte for byte
      {{"company", std::nullopt}, {}},
      {{"some", "firma.ch"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.to + " " + c.setting.domain.value_or("-"));
    EXPECT_EQ(filter_recipients(c.setting, own, typed), c.kept);
  }
}

TEST(ShareAddresses, RecipientsAreTheAttendeesThatMayHaveItAndHaveNotGotIt) {
  records::Meta meta;
  const Setting all{"all", std::nullopt};
  const Addresses own{"ich@firma.ch"};
  EXPECT_TRUE(protocol_recipients(meta, nullptr, all, own).empty()) << "no calendar event";
  // One attendee is the user under different capitals and one has no address; both are left out.
  meta.event = records::Event{
      "Weekly",
      {{"Ich", "Ich@Firma.ch"}, {"Leer", ""}, {"Bea", "Bea@Firma.ch"}, {"Carl", "carl@firma.ch"}}};
  EXPECT_EQ(protocol_recipients(meta, nullptr, all, own),
            (Addresses{"bea@firma.ch", "carl@firma.ch"}));
  records::Share share;
  // An address already sent to is not offered again, so the list shrinks until it is empty.
  share.sent = {"carl@firma.ch"};
  EXPECT_EQ(protocol_recipients(meta, &share, all, own), Addresses{"bea@firma.ch"});
  share.sent = {"bea@firma.ch", "carl@firma.ch"};
  EXPECT_TRUE(protocol_recipients(meta, &share, all, own).empty());
}

TEST(ShareDelivery, RetriesWaitLongerUpToFifteenMinutes) {
  // The index is the number of attempts so far. Zero and one give the same 5 seconds, and from
  // five on the wait stays at 15 minutes.
  const std::uint64_t expected[] = {5000, 5000, 15000, 60000, 300000, 900000, 900000, 900000};
  for (std::uint32_t attempts = 0; attempts < 8; ++attempts)
    EXPECT_EQ(share_retry_delay(attempts), expected[attempts]) << attempts;
}

TEST(ShareDelivery, TheDocumentCarriesTheProtocolWithNamesInByteOrder) {
  records::Meta meta;
  meta.createdAt = 1700000000123;
  meta.summary.emplace();
  meta.summary->title = "Sprecher 1 plant";
  meta.summary->summary = " Sprecher 2 berichtet. ";
  meta.summary->decisions = {"Sprecher 1 entscheidet"};
  meta.summary->todos = {"Sprecher 2 schreibt"};
  meta.summary->questions = {"Wer?"};
  const SpeakerNames names{{"Sprecher 1", "Beat"}};
  meta.me = "Sprecher 2";
  // nlohmann::json sorts object keys, so the text can be compared whole. Sprecher 1 has a name and
  // becomes Beat, while Sprecher 2 is meta.me and becomes Ich. The summary keeps its outer blanks,
  // and without sections there is no such key.
  EXPECT_EQ(protocol_document(meta, names, "ich@firma.ch").dump(),
            R"({"decisions":["Beat entscheidet"],"from":"ich@firma.ch","kind":"protocol",)"
            R"("questions":["Wer?"],"startedAt":1700000000123,"summary":" Ich berichtet. ",)"
            R"("title":"Beat plant","todos":["Ich schreibt"],"v":1})");

  // Labels are replaced in a section's items but stay as they are in its title.
  meta.summary->sections = {{"Sprecher 1 Punkte", {}}, {"Zwei", {"Sprecher 1 macht"}}};
  EXPECT_NE(protocol_document(meta, names, "")
                .dump()
                .find(R"("sections":[{"items":[],"title":"Sprecher 1 Punkte"},)"
                      R"({"items":["Beat macht"],"title":"Zwei"}])"),
            std::string::npos);
}

TEST(ShareDelivery, TheTitleFallsBackToTheEventAndThenToMeeting) {
  records::Meta meta;
  // A title of nothing but white space counts as missing, so the event's title is used, trimmed.
  meta.summary.emplace().title = " \t";
  meta.event = records::Event{"  Weekly  ", {}};
  EXPECT_EQ(protocol_document(meta, {}, "")["title"], "Weekly");
  meta.event->title = " ";
  EXPECT_EQ(protocol_document(meta, {}, "")["title"], "Meeting");
  meta.summary.reset();
  // Without a summary the texts and lists are still present but empty; only sections is left out.
  const auto empty = protocol_document(meta, {}, "");
  EXPECT_EQ(empty["title"], "Meeting");
  EXPECT_EQ(empty["summary"], "");
  EXPECT_EQ(empty["todos"], nlohmann::json::array());
  EXPECT_FALSE(empty.contains("sections"));
}

}  // namespace
}  // namespace palvorin::meetings
