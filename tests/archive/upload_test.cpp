// The archive's entry documents and its choice of recordings, in memory.
#include "archive/upload.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace palvorin::archive {
namespace {

using records::Line;
using records::Meta;
using records::RecordingKind;
using records::RecordingState;
using records::Section;
using records::Summary;

constexpr std::uint64_t kSince = 1'700'000'000'000;

// Compares text rather than parsed values, so the order of members, the spacing and the form of
// numbers count as well.
std::string entry(const Meta& meta, const meetings::SpeakerNames& names = {}) {
  return archive_entry_json(meta, names).dump();
}

// A finished meeting without an end, lines or a protocol; each test adds what it needs. As it
// stands its document has endedAt null, an empty list of lines and summary null.
Meta meeting() {
  Meta meta;
  meta.id = "m1";
  meta.kind = RecordingKind::Meeting;
  meta.state = RecordingState::Done;
  meta.createdAt = kSince;
  meta.language = "de-CH";
  return meta;
}

TEST(ArchiveEntry, MeetingWithNamesAndProtocol) {
  Meta meta = meeting();
  meta.endedAt = kSince + 60000;
  meta.me = "Sprecher 2";  // the archive has no "me": the label stays
  // JSON has no NaN or infinity, so such a time has to come out as null: the second line's end and
  // the third line's start. The other time of each line is kept.
  meta.lines = {{"Sprecher 1", 0, 2.5, "Grüezi Sprecher 2"},
                {"Sprecher 2", 2.5, std::numeric_limits<double>::quiet_NaN(), "Hoi"},
                {"Sprecher 3", std::numeric_limits<double>::infinity(), 3.25, "\"<b>\""}};
  // The names are put into the title, the summary and the lists, while labels without a given name
  // stay. The protocol keeps its title with the outer spaces; the document's own title is trimmed
  // to "Planung mit Anna". The suggested name with 0.9 and "Vorlage" do not reach the document,
  // nor does the empty list of sections.
  meta.summary = Summary{"  Planung mit Sprecher 1 ",
                         "Sprecher 1 und Sprecher 2 planen.",
                         {"Sprecher 1 macht es"},
                         {"Sprecher 2: Offerte", "Sprecher x bleibt"},
                         {},
                         {{"Sprecher 1", "Anna", 0.9}},
                         "Vorlage",
                         {}};
  EXPECT_EQ(
      entry(meta, {{"Sprecher 1", "Anna"}, {"Sprecher 9", "Niemand"}}),
      R"({"endedAt":1700000060000,"kind":"meeting","language":"de-CH","lines":[)"
      R"({"end":2.5,"speaker":"Anna","start":0.0,"text":"Grüezi Sprecher 2"},)"
      R"({"end":null,"speaker":"Sprecher 2","start":2.5,"text":"Hoi"},)"
      R"({"end":3.25,"speaker":"Sprecher 3","start":null,"text":"\"<b>\""}],)"
      R"("startedAt":1700000000000,"summary":{"decisions":["Anna macht es"],"questions":[],)"
      R"("summary":"Anna und Sprecher 2 planen.","title":"  Planung mit Anna ",)"
      R"("todos":["Sprecher 2: Offerte","Sprecher x bleibt"]},"title":"Planung mit Anna","v":1})");
}

TEST(ArchiveEntry, MeetingTitlesSummaryAndSections) {
  Meta meta = meeting();
  // No protocol: "Meeting" and a null summary.
  EXPECT_EQ(
      entry(meta),
      R"({"endedAt":null,"kind":"meeting","language":"de-CH","lines":[],"startedAt":1700000000000,)"
      R"("summary":null,"title":"Meeting","v":1})");

  // A blank title gives "Meeting" but keeps the protocol; sections appear
  // only when there are some, with their titles and items named.
  meta.summary =
      Summary{" \u3000", "", {}, {},
              {"Wer?"},  {}, "", {{"Von Sprecher 4", {"Sprecher 4 zahlt"}}, {"Leer", {}}}};
  EXPECT_EQ(
      entry(meta, {{"Sprecher 4", "Beat"}}),
      R"({"endedAt":null,"kind":"meeting","language":"de-CH","lines":[],"startedAt":1700000000000,)"
      R"("summary":{"decisions":[],"questions":["Wer?"],"sections":[{"items":["Beat zahlt"],"title":"Von Beat"},)"
      R"({"items":[],"title":"Leer"}],"summary":"","title":" )"
      "\u3000"
      R"(","todos":[]},"title":"Meeting","v":1})");

  // A title that only a name makes blank is still "Meeting".
  meta.summary = Summary{"Sprecher 1", "", {}, {}, {}, {}, "", {}};
  // The title is blank only once "Sprecher 1" has become " ", so the check for a blank title has
  // to come after the names are put in.
  EXPECT_EQ(archive_entry_json(meta, {{"Sprecher 1", " "}})["title"], "Meeting");
}

TEST(ArchiveEntry, Dictations) {
  Meta meta;
  meta.id = "d1";
  meta.kind = RecordingKind::Dictation;
  meta.createdAt = kSince;
  meta.language = "de";
  // Tab, line breaks and the no-break space U+00A0 all count as white space for the title, where
  // each run becomes one space and the ends are trimmed. The text itself must stay as it is.
  meta.text = "  Erster\tSatz\n\n zweiter \u00a0 Satz ";
  meta.original = "erster satz";
  EXPECT_EQ(
      entry(meta),
      R"({"kind":"dictation","language":"de","original":"erster satz","startedAt":1700000000000,)"
      R"("text":"  Erster\tSatz\n\n zweiter )"
      "\u00a0"
      R"( Satz ","title":"Erster Satz zweiter Satz","v":1})");

  // The title keeps 60 characters, not bytes.
  std::string long_text;
  // Each "ä" takes two bytes in UTF-8, so the text has 140 bytes and 60 characters of it make the
  // 120 bytes expected below. A cut at 60 bytes would keep only 30 characters.
  for (int i = 0; i < 70; ++i) long_text += "ä";
  meta.text = long_text;
  meta.original.reset();
  const auto value = archive_entry_json(meta, {});
  EXPECT_EQ(value["title"], long_text.substr(0, 120));
  EXPECT_TRUE(value["original"].is_null());

  // No text at all, and a recording of no kind, are dictations titled "Diktat".
  meta.kind.reset();
  meta.text.reset();
  EXPECT_EQ(entry(meta),
            R"({"kind":"dictation","language":"de","original":null,"startedAt":1700000000000,)"
            R"("text":"","title":"Diktat","v":1})");
}

TEST(ArchiveCandidates, TheRulesOfWhatTheArchiveGets) {
  Device device;
  device.teamId = "t7";
  device.since = kSince;
  device.dictations = true;
  // "again" is in both lists and is due, because a mark for resending outweighs having been sent.
  // "sent" and "sent-d" have no mark and stay out.
  device.sent = {"sent", "again", "sent-d"};
  device.resend = {"again", "resend-only"};

  auto done_meeting = [](std::string id, std::uint64_t created = kSince) {
    Meta m = meeting();
    m.id = std::move(id);
    m.createdAt = created;
    m.lines = {{"Sprecher 1", 0, 1, "a"}};
    return m;
  };
  auto dictation = [](std::string id, std::optional<std::string> text) {
    Meta m;
    m.id = std::move(id);
    m.kind = RecordingKind::Dictation;
    m.state = RecordingState::Done;
    m.createdAt = kSince + 1;
    m.text = std::move(text);
    return m;
  };

  struct Case {
    Meta meta;
    bool candidate;
  };
  Meta pending = done_meeting("pending");
  pending.state = RecordingState::Pending;
  Meta stateless = done_meeting("stateless");
  stateless.state.reset();
  Meta empty = done_meeting("empty");
  empty.lines.clear();
  // Copied from `empty`, so it has no lines either: a protocol, even one with nothing in it, is
  // enough to make a meeting due.
  Meta protocol_only = empty;
  protocol_only.id = "protocol-only";
  protocol_only.summary = Summary{};
  // The start itself counts as inside the membership, one millisecond earlier does not. An id
  // becomes part of the request path, so an empty one or one with a slash is left out. U+2003 is a
  // space too, which makes "d-blank" a dictation without text.
  const Case cases[] = {
      {done_meeting("at-since"), true},
      {done_meeting("before-since", kSince - 1), false},
      {pending, false},
      {stateless, false},
      {empty, false},
      {protocol_only, true},
      {done_meeting("sent"), false},
      {done_meeting("again"), true},
      {done_meeting("resend-only"), true},
      {done_meeting("../x"), false},
      {done_meeting("a/b"), false},
      {done_meeting(""), false},
      {dictation("d-text", "Hallo"), true},
      {dictation("d-blank", " \n\u2003"), false},
      {dictation("d-none", std::nullopt), false},
      {dictation("sent-d", "Hallo"), false},
  };
  std::vector<Recording> listed;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    listed.emplace_back("/r/" + c.meta.id, c.meta);
    if (c.candidate) expected.push_back(c.meta.id);
  }
  auto ids = [](const std::vector<Recording>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.second.id);
    return out;
  };
  const auto chosen = archive_upload_candidates(listed, device);
  // Compares the order as well: the choice keeps the order of the list it was given.
  EXPECT_EQ(ids(chosen), expected);
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen.front().first, "/r/at-since");

  // Dictations only while the membership takes them; sharing decides nothing.
  device.dictations = false;
  // Flipped rather than set, so the check holds whichever value the field starts with. "d-text" is
  // the only dictation among those expected, so it alone drops out.
  device.shareMeetings = !device.shareMeetings;
  std::erase(expected, "d-text");
  EXPECT_EQ(ids(archive_upload_candidates(listed, device)), expected);
}

TEST(ArchiveBackoff, WaitsDoubleUpToADayAndEndWithAStoredItem) {
  UploadBackoff backoff;
  const std::uint64_t t = kSince;
  EXPECT_FALSE(backoff.waiting("a", t));

  // Each further failure doubles the wait, up to a day.
  std::uint64_t now = t;
  // Milliseconds from 15 minutes up to 16 hours, doubling each time. The next step would be 32
  // hours and is cut to 86400000, one day, which the repeated last value shows to be the limit.
  // Each failure comes just as the wait before it ends, and an item is free again at that very
  // millisecond.
  for (std::uint64_t wait : {900000ull, 1800000ull, 3600000ull, 7200000ull, 14400000ull,
                             28800000ull, 57600000ull, 86400000ull, 86400000ull}) {
    backoff.failed("a", now);
    EXPECT_TRUE(backoff.waiting("a", now + wait - 1)) << wait;
    EXPECT_FALSE(backoff.waiting("a", now + wait)) << wait;
    EXPECT_FALSE(backoff.waiting("b", now)) << "each item waits on its own";
    now += wait;
  }

  backoff.failed("a", now);
  // Must forget the number of failures and not just the current wait. If the count were kept, the
  // next failure would set a wait of a day and the last check, 900000 ms later, would still find
  // the item waiting.
  backoff.stored("a");
  EXPECT_FALSE(backoff.waiting("a", now));
  backoff.failed("a", now);
  EXPECT_FALSE(backoff.waiting("a", now + 900000)) << "a stored item starts again at 15 minutes";
}

}  // namespace
}  // namespace palvorin::archive
