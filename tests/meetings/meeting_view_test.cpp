/*
 * Checks the view functions that turn a meeting's stored data into what its page shows: the share
 * box text, one view per speaker and the attendee names on offer. The inputs are built in memory
 * and the present is passed in as a number, so no folder, service or real clock is involved. Most
 * cases start from one finished meeting and change a single thing, which ties a differing result
 * to that change. Where many inputs share one rule, a table drives the checks and the case's
 * description is printed on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meetings/meeting_view.hpp"

namespace palvorin::meetings {
namespace {

using records::Line;
using records::Meta;
using records::NameHint;
using records::Setting;
using records::Share;
using records::Summary;

// A fixed present: a due time of kNow + 1 is still ahead, while kNow itself counts as reached.
constexpr std::uint64_t kNow = 1'000'000;

// Kind, state and summary are what make a protocol sendable here. RowsWithoutASendableProtocol
// takes away the state or the summary and expects an empty view, so dropping one of them here
// would break the canSend checks too.
Meta finished_meeting() {
  Meta meta;
  meta.id = "m";
  meta.kind = records::RecordingKind::Meeting;
  meta.state = records::RecordingState::Done;
  meta.summary.emplace();
  meta.summary->title = "Rapport";
  return meta;
}

const Setting kAll{"all", std::nullopt};

// Lets a table row set just the fields it is about and keep the defaults for the rest. The
// parameter is a plain function pointer, so a lambda that captures cannot be passed; kNow works
// inside because it is a namespace constant.
Share share(void (*fill)(Share&)) {
  Share out;
  fill(out);
  return out;
}
// The second member is the domain that the texts show as "(@praxis.ch)".
const Setting kCompany{"company", "praxis.ch"};

TEST(ShareBox, TextsFollowTheShareAndTheTeamRule) {
  // The text is compared with {zeit} and {datum} still in it, because share_view returns these
  // placeholders unfilled.
  struct Case {
    const char* what;
    std::optional<Setting> setting;
    std::optional<Share> share;
    std::string text;
    bool waiting;
  };
  const std::vector<Case> cases = {
      {"one address ahead, to all", kAll, share([](Share& s) {
         s.pending = {"a@x.ch"};
         s.due = kNow + 1;
       }),
       "Das Protokoll geht um {zeit} Uhr an 1 Teilnehmer. Bis dahin kannst du noch Sprecher "
       "benennen.",
       true},
      {"two ahead, company only", kCompany, share([](Share& s) {
         s.pending = {"a@praxis.ch", "b@praxis.ch"};
         s.due = kNow + 1;
       }),
       "Das Protokoll geht um {zeit} Uhr an 2 Teilnehmer aus deiner Firma (@praxis.ch). Bis dahin "
       "kannst du noch Sprecher benennen.",
       true},
      {"pending and failed", kAll, share([](Share& s) {
         // A failure outranks a due time still ahead: the error stands alone as the text and
         // nothing is waiting any more.
         s.pending = {"a@x.ch"};
         s.due = kNow + 1;
         s.error = "Abgelehnt.";
         s.failed = true;
       }),
       "Abgelehnt.", false},
      {"failed without a text", kAll, share([](Share& s) {
         s.pending = {"a@x.ch"};
         // Without an error text the result is empty; it does not fall back to the sentence about
         // pending addresses.
         s.failed = true;
       }),
       "", false},
      {"due, with an error", kAll, share([](Share& s) {
         s.pending = {"a@x.ch"};
         // Due exactly now is no longer waiting, and an error that is not marked as failed is
         // appended to the sentence instead of replacing it.
         s.due = kNow;
         s.error = "Später.";
       }),
       "Das Protokoll an 1 Teilnehmer ist noch nicht raus. Später.", false},
      {"due, going out", kAll, share([](Share& s) {
         s.pending = {"a@x.ch", "b@x.ch"};
       }),
       "Das Protokoll geht gerade an 2 Teilnehmer …", false},
      {"stopped after three went out", kAll, share([](Share& s) {
         // Stopping outranks the due time ahead. The number comes from the three sent addresses,
         // not from the one still pending.
         s.pending = {"d@x.ch"};
         s.due = kNow + 1;
         s.stopped = true;
         s.sent = {"a@x.ch", "b@x.ch", "c@x.ch"};
         s.expiresAt = 5;
       }),
       "An 3 Teilnehmer geschickt. Der Link gilt bis zum {datum}.", false},
      {"all sent, no expiry", kAll, share([](Share& s) { s.sent = {"a@x.ch"}; }),
       "An 1 Teilnehmer geschickt.", false},
      {"stopped before any went out", kAll, share([](Share& s) {
         // Stopped with nobody in the sent list gets its own sentence instead of a count of 0.
         s.pending = {"a@x.ch"};
         s.stopped = true;
       }),
       "Das Protokoll wurde nicht verschickt.", false},
      {"automatic, failed", kAll, share([](Share& s) {
         s.auto_made = true;
         s.error = "Kaputt.";
         s.failed = true;
       }),
       "Kaputt.", false},
      {"automatic, nobody", kCompany, share([](Share& s) { s.auto_made = true; }),
       "Im Termin war niemand aus deiner Firma (@praxis.ch), der das Protokoll automatisch "
       "bekommt.",
       false},
      {"company rule without a domain adds nothing", Setting{"company", std::nullopt},
       share([](Share& s) { s.auto_made = true; }),
       "Im Termin war niemand, der das Protokoll automatisch bekommt.", false},
      {"nothing to say", kAll, Share{}, "", false},
  };
  for (const auto& c : cases) {
    // Each row carries a setting and meets a finished meeting, so canSend is expected even after a
    // failure or a stop. The share is dereferenced below, so a row added here must have one.
    const ShareView view = share_view(finished_meeting(), c.share, c.setting, {"s@x.ch"}, kNow);
    EXPECT_EQ(view.text, c.text) << c.what;
    EXPECT_EQ(view.waiting, c.waiting) << c.what;
    EXPECT_TRUE(view.canSend) << c.what;
    EXPECT_EQ(view.due, c.share->due) << c.what;
    EXPECT_EQ(view.sent, c.share->sent.size()) << c.what;
    EXPECT_EQ(view.suggestions, std::vector<std::string>{"s@x.ch"}) << c.what;
  }
}

TEST(ShareBox, RowsWithoutASendableProtocol) {
  const Share sent = share([](Share& s) {
    // Set so that the first check shows it being left out: without a team rule the expected view
    // keeps the default due time, although the share has 7.
    s.due = 7;
    s.sent = {"a@x.ch", "b@x.ch"};
    s.expiresAt = 99;
  });
  // No team rule: only what already went out is told.
  EXPECT_EQ(share_view(finished_meeting(), sent, std::nullopt, {"s@x.ch"}, kNow),
            (ShareView{.text = "An 2 Teilnehmer geschickt. Der Link gilt bis zum {datum}.",
                       .expiresAt = 99,
                       .sent = 2}));
  // A pending address alone tells nothing without a team rule, since nothing has gone out yet.
  EXPECT_EQ(share_view(finished_meeting(), share([](Share& s) { s.pending = {"a@x.ch"}; }),
                       std::nullopt, {}, kNow),
            ShareView{});
  EXPECT_EQ(share_view(finished_meeting(), std::nullopt, std::nullopt, {}, kNow), ShareView{});

  // A rule, but no finished meeting with a protocol.
  Meta running = finished_meeting();
  // Each copy misses one condition. The share with two sent addresses is passed along, yet not
  // even those are told.
  running.state = records::RecordingState::Recording;
  Meta without = finished_meeting();
  without.summary.reset();
  for (const Meta& meta : {running, without})
    EXPECT_EQ(share_view(meta, sent, kAll, {"s@x.ch"}, kNow), ShareView{});

  // A rule and a protocol, no share yet: sending is offered.
  EXPECT_EQ(share_view(finished_meeting(), std::nullopt, kAll, {"s@x.ch"}, kNow),
            (ShareView{.canSend = true, .suggestions = {"s@x.ch"}}));
}

TEST(ShareBox, Counts) {
  // The German noun is the same in singular and plural, so 0, 1 and 12 differ in the number alone.
  EXPECT_EQ(participants_text(1), "1 Teilnehmer");
  EXPECT_EQ(participants_text(0), "0 Teilnehmer");
  EXPECT_EQ(participants_text(12), "12 Teilnehmer");
  EXPECT_EQ(sent_text(false, 1), "An 1 Teilnehmer geschickt.");
  EXPECT_EQ(company_suffix(kAll), "");
}

// The first argument is the name heard, the second the full name. A later word such as "Muster"
// does not match, nor does a mere beginning such as "Ann" for "Anna". Case is folded beyond ASCII,
// as Ä and É show.
TEST(SpeakerNames, MatchWholeOrFirstWordInLowerCase) {
  EXPECT_TRUE(name_matches("anna", "Anna Muster"));
  EXPECT_TRUE(name_matches("ANNA MUSTER", "anna muster"));
  EXPECT_TRUE(name_matches("émile", "  Émile\u00a0Zola"));  // Unicode blank ends the first word
  EXPECT_TRUE(name_matches("ärztin", "ÄRZTIN"));
  EXPECT_FALSE(name_matches("Muster", "Anna Muster"));
  EXPECT_FALSE(name_matches("Ann", "Anna"));
}

// Adds a transcript to the finished meeting; "me" is the label of the user's own voice, or nothing
// if it is unknown.
Meta talk(std::vector<Line> lines, std::optional<std::string> me = std::nullopt) {
  Meta meta = finished_meeting();
  meta.lines = std::move(lines);
  meta.me = std::move(me);
  return meta;
}

TEST(SpeakerViews, TalkTimeMeAndNames) {
  // Talk time is summed per label: Sprecher 1 has 10 - 0 plus 15 - 12, so 13. The last line ends
  // before it starts, and its 19 - 20 counts as 0 instead of lowering the sum. Views come in the
  // order the labels first speak.
  const Meta meta = talk({{"Sprecher 1", 0, 10, "a"},
                          {"Sprecher 2", 10, 12, "b"},
                          {"Sprecher 1", 12, 15, "c"},
                          {"Sprecher 3", 20, 19, "rückwärts"}},
                         "Sprecher 1");
  const auto views = speaker_views(meta, {{"Sprecher 2", "Beat"}}, {});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0], (SpeakerView{"Sprecher 1", "Ich", true, false, 13, std::nullopt, false}));
  EXPECT_EQ(views[1], (SpeakerView{"Sprecher 2", "Beat", false, true, 2, std::nullopt, false}));
  EXPECT_EQ(views[2],
            (SpeakerView{"Sprecher 3", "Sprecher 3", false, false, 0, std::nullopt, false}));
}

TEST(SpeakerViews, Suggestions) {
  // The hints come from the summary, the attendees from the calendar, and the names are those
  // already given to labels. from_calendar tells whether the suggestion is an attendee's entry or
  // the hint's own text.
  struct Case {
    const char* what;
    std::vector<NameHint> hints;
    std::vector<std::string> attendees;
    SpeakerNames names;
    std::optional<std::string> suggestion;
    bool from_calendar;
  };
  const std::vector<Case> cases = {
      {"one attendee's first word",
       {{"Sprecher 2", " anna ", 0.5}},
       {"Anna Muster", "Beat Brun"},
       {},
       "Anna Muster",
       true},
      {"two attendees' first words",
       {{"Sprecher 2", "Anna", 0.9}},
       {"Anna Muster", "Anna Brun"},
       {},
       "Anna",
       false},
      {"no attendee", {{"Sprecher 2", "  Dr. Keller ", 0.8}}, {}, {}, "Dr. Keller", false},
      {"hint without confidence ignored",
       {{"Sprecher 2", "Dora", 0.49}},
       {"Beat"},
       {},
       "Beat",
       true},
      {"first hint of the label counts",
       {{"Sprecher 1", "Zoe", 1}, {"Sprecher 2", "Dora", 0.7}, {"Sprecher 2", "Eva", 1}},
       {},
       {},
       "Dora",
       false},
      {"blank hint falls to the one attendee",
       {{"Sprecher 2", "  ", 1}},
       {"Beat"},
       {},
       "Beat",
       true},
      {"one attendee, one other voice", {}, {"Beat Brun"}, {}, "Beat Brun", true},
      {"two attendees", {}, {"Beat", "Dora"}, {}, std::nullopt, false},
      {"already someone's name",
       {{"Sprecher 2", "anna", 1}},
       {"Anna"},
       {{"Sprecher 9", "ANNA"}},
       std::nullopt,
       false},
  };
  // Sprecher 1 is the user, so the table is about Sprecher 2 alone. A confidence of 0.5 is enough
  // and 0.49 is not. A hint matching exactly one attendee becomes that full name; with two matches
  // the trimmed hint stays. In the last row "anna" is taken by another label, and the single
  // attendee "Anna" is not offered in its place.
  for (const auto& c : cases) {
    Meta meta = talk({{"Sprecher 1", 0, 1, "a"}, {"Sprecher 2", 1, 2, "b"}}, "Sprecher 1");
    meta.summary->names = c.hints;
    const auto views = speaker_views(meta, c.names, c.attendees);
    ASSERT_EQ(views.size(), 2u) << c.what;
    EXPECT_EQ(views[1].suggestion, c.suggestion) << c.what;
    EXPECT_EQ(views[1].fromCalendar, c.from_calendar) << c.what;
    EXPECT_EQ(views[0].suggestion, std::nullopt) << c.what;  // the user at the microphone
  }

  // The single-attendee rule needs exactly one voice besides the user's.
  const Meta three =
      talk({{"Sprecher 1", 0, 1, "a"}, {"Sprecher 2", 1, 2, "b"}, {"Sprecher 3", 2, 3, "c"}});
  for (const auto& view : speaker_views(three, {}, {"Beat"}))
    EXPECT_EQ(view.suggestion, std::nullopt);
  // A named label gets no suggestion.
  Meta named = talk({{"Sprecher 1", 0, 1, "a"}});
  // A confidence of 1 would be enough for a suggestion, so it is the stored name Eva that keeps
  // Dora away.
  named.summary->names = {{"Sprecher 1", "Dora", 1}};
  EXPECT_EQ(speaker_views(named, {{"Sprecher 1", "Eva"}}, {}).at(0).suggestion, std::nullopt);
}

TEST(Attendees, OwnerBlankAndTwiceAreLeftOutAndNamedOnesDisappear) {
  Meta meta = finished_meeting();
  meta.event = records::Event{"Rapport",
                              {{"Ich Selbst", "Me@Praxis.CH"},
                               {"Anna", "anna@x.ch"},
                               {" \t", "leer@x.ch"},
                               {"Beat", "beat@x.ch"},
                               {"Anna", "anna2@x.ch"},
                               {"beat", "beat2@x.ch"}}};
  // The owner is found by address regardless of case. The second "Anna" is dropped as an exact
  // repeat despite her other address, but "beat" stays beside "Beat" because repeats are compared
  // with case.
  const auto names = attendee_names(meta, std::string("me@praxis.ch"));
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Beat", "beat"}));
  EXPECT_EQ(attendee_names(meta, std::nullopt).front(), "Ich Selbst");
  // Here case does not count: the one stored name "BEAT" removes both "Beat" and "beat".
  EXPECT_EQ(unused_attendees(names, {{"Sprecher 1", "BEAT"}}), std::vector<std::string>{"Anna"});
  EXPECT_TRUE(attendee_names(finished_meeting(), std::nullopt).empty());
}

}  // namespace
}  // namespace palvorin::meetings
