// The meeting list and the detail over real recording folders.
#include "meetings/meeting_view.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "audio/segments.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::meetings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::Meta;
using records::RecordingKind;
using records::RecordingState;
using testing::write_all;

// Each test gets its own temporary directory. `recordings` is initialised from `dir`, so `dir` has
// to stay declared first.
struct Recordings : ::testing::Test {
  testing::TempDir dir;
  fs::path recordings = dir.path() / "recordings";

  // Writes a pending meeting's metadata into a folder named after the id and returns that folder.
  // `change` runs before the write, so its edits reach the disk. Calling again with the same id
  // overwrites the metadata but leaves other files in the folder alone.
  fs::path meeting(const std::string& id, const std::function<void(Meta&)>& change = {}) {
    Meta meta;
    meta.id = id;
    meta.kind = RecordingKind::Meeting;
    meta.state = RecordingState::Pending;
    // Milliseconds: an `endedAt` of 1'090'500 gives 90.5 seconds.
    meta.createdAt = 1'000'000;
    if (change) change(meta);
    const fs::path folder = recordings / id;
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }
};

TEST_F(Recordings, RecordedLength) {
  struct Case {
    const char* what;
    std::string segments;  // segments.txt, none when empty
    std::optional<std::uint64_t> ended_at;
    std::vector<records::Line> lines;
    double seconds;
  };
  // The sources are tried in order. Segments give 30.5 + 12.25 = 42.75, although the clock says
  // 100 and the line ends at 99. Without segments the end of the last line counts, 61.5, not the
  // largest end, 99. Without lines it is the clock, held at 0 when the end lies before the start.
  // A meeting that has not ended reports 0 even when it has lines.
  const std::vector<Case> cases = {
      {"the listed segments", "0 30.5\n1 12.25\n", 1'100'000, {{"Sprecher 1", 0, 99, "x"}}, 42.75},
      {"no segments, the last line's end",
       "",
       1'100'000,
       {{"Sprecher 1", 0, 99, "x"}, {"Sprecher 2", 99, 61.5, "y"}},
       61.5},
      {"no segments, no lines", "", 1'090'500, {}, 90.5},
      {"ended before it began", "", 999'000, {}, 0},
      {"not ended", "", std::nullopt, {{"Sprecher 1", 0, 99, "x"}}, 0},
  };
  for (const auto& c : cases) {
    const fs::path folder = meeting("m", [&](Meta& m) {
      m.endedAt = c.ended_at;
      m.lines = c.lines;
    });
    // All cases share the folder "m", so the segments of the first case would otherwise decide the
    // later ones. Removing a file that does not exist is no error.
    fs::remove(folder / "segments.txt");
    if (!c.segments.empty()) write_all(folder / "segments.txt", c.segments);
    EXPECT_DOUBLE_EQ(meeting_status(folder, *records::read_meta(folder)).seconds, c.seconds)
        << c.what;
  }
}

TEST_F(Recordings, StatusInOrderOfItsRules) {
  struct Case {
    const char* what;
    std::optional<RecordingState> state;
    bool ended;
    bool failed;
    std::optional<std::string> error;
    std::string status;
  };
  // The first rule that fits wins: done, then recording without the end marker, then failed, then
  // an error text, which means waiting, and otherwise working. "Ended and refused" carries both a
  // failure and a text and comes out as failed, so the failure is asked before the text.
  const std::vector<Case> cases = {
      {"done wins over a failure", RecordingState::Done, true, true, "x", "done"},
      {"recording", RecordingState::Recording, false, true, "x", "running"},
      {"recording but ended", RecordingState::Recording, true, false, std::nullopt, "working"},
      {"ended and refused", RecordingState::Recording, true, true, "Nein.", "failed"},
      {"ended and waiting", RecordingState::Recording, true, false, "Später.", "waiting"},
      {"pending", RecordingState::Pending, false, false, std::nullopt, "working"},
      {"no state, with an error", std::nullopt, false, false, "Später.", "waiting"},
  };
  for (const auto& c : cases) {
    // The description serves as the id, so each case has a fresh folder and no `ended` file is
    // left over from the case before.
    const fs::path folder = meeting(c.what, [&](Meta& m) {
      m.state = c.state;
      m.failed = c.failed;
      m.error = c.error;
    });
    // Here the end is the presence of this file, which may be empty; `endedAt` stays unset in all
    // these cases.
    if (c.ended) write_all(folder / "ended", "");
    const auto item = meeting_status(folder, *records::read_meta(folder));
    EXPECT_EQ(item.status, c.status) << c.what;
    // The text is handed on whatever the status, even for a done or running meeting.
    EXPECT_EQ(item.error, c.error) << c.what;
  }
}

// Folders are created out of time order. Of the times 9, 8, 7, 6 and 5, the 8 is discarded and the
// 7 is a dictation, which leaves 9, 6, 5.
TEST_F(Recordings, ListIsNewestFirstAndOnlyMeetings) {
  meeting("alt", [](Meta& m) { m.createdAt = 5; });
  const fs::path stopped = meeting("neu", [](Meta& m) {
    m.createdAt = 9;
    m.audioDeleted = true;
    // The title is expected trimmed; meetings without an event are listed as "Meeting".
    m.event = records::Event{"  Rapport  ", {}};
  });
  write_all(stopped / "stopped", "Das Mikrofon fehlt.");
  meeting("diktat", [](Meta& m) {
    m.kind = RecordingKind::Dictation;
    m.createdAt = 7;
  });
  audio::mark_discarded(meeting("weg", [](Meta& m) { m.createdAt = 8; }));
  const fs::path broken = recordings / "kaputt";
  fs::create_directories(broken);
  // Metadata that cannot be parsed drops this one folder and must not break the list.
  write_all(broken / "meta.json", "{");
  const fs::path bad_text = meeting("falsch", [](Meta& m) { m.createdAt = 6; });
  // These bytes are not valid UTF-8, which JSON text requires. The meeting stays listed, with
  // `stopped` as null.
  write_all(bad_text / "stopped", "\xff\xfe");

  // Comparing the whole text also pins the member order and the number format.
  EXPECT_EQ(meeting_list_json(list_meetings(recordings)),
            R"([{"id":"neu","title":"Rapport","createdAt":9,"seconds":0.0,"status":"working",)"
            R"("error":null,"audioDeleted":true,"stopped":"Das Mikrofon fehlt."},)"
            R"({"id":"falsch","title":"Meeting","createdAt":6,"seconds":0.0,"status":"working",)"
            R"("error":null,"audioDeleted":false,"stopped":null},)"
            R"({"id":"alt","title":"Meeting","createdAt":5,"seconds":0.0,"status":"working",)"
            R"("error":null,"audioDeleted":false,"stopped":null}])");
  // A missing recordings folder is an empty list, not an error.
  EXPECT_EQ(meeting_list_json(list_meetings(dir.path() / "fehlt")), "[]");
}

TEST_F(Recordings, DetailPutsNamesEverywhereAndKeepsItsMemberOrder) {
  const fs::path folder = meeting("m", [](Meta& m) {
    m.state = RecordingState::Done;
    m.createdAt = 1'741'132'800'000;  // 5 March 2025
    m.me = "Sprecher 1";
    m.lines = {{"Sprecher 1", 0, 4, "Guten Tag."}, {"Sprecher 2", 4, 6, "Hallo <b>"}};
    m.summary.emplace();
    m.summary->title = "Sprecher 2 berichtet";
    m.summary->summary = "Sprecher 2 erzählt.";
    m.summary->todos = {"Sprecher 1 ruft an"};
    m.summary->names = {{"Sprecher 2", "Dora", 0.9}};
    m.event = records::Event{"Rapport", {{"Dora Keller", "dora@x.ch"}, {"Eva", "eva@x.ch"}}};
  });
  // This name competes with "Dora" from the summary and has to win, so "Sprecher 2" becomes "Anna"
  // in the summary, lines and speakers.
  write_all(folder / "names.json", R"({"Sprecher 2":"Anna"})");

  // The parsed value sorts its members; their order is checked on the text.
  const std::string text = meeting_view_json(meeting_view(folder, *records::read_meta(folder), {}));
  const json view = json::parse(text);
  // `find` gives `npos`, the largest value, for a missing member. Such a member passes as the
  // right side but fails as the left side of the next check; the last one, `attendees`, has its
  // value compared below.
  EXPECT_LT(text.find(R"("view")"), text.find(R"("share")"));
  EXPECT_LT(text.find(R"("share")"), text.find(R"("summary")"));
  // The brace picks the outer object, because the `summary` inside it is a string.
  EXPECT_LT(text.find(R"("summary":{)"), text.find(R"("lines")"));
  EXPECT_LT(text.find(R"("lines")"), text.find(R"("speakers")"));
  EXPECT_LT(text.find(R"("speakers")"), text.find(R"("markdown")"));
  EXPECT_LT(text.find(R"("markdown")"), text.find(R"("attendees")"));
  EXPECT_NE(
      text.find(
          R"("share":{"text":"","due":0,"expiresAt":null,"waiting":false,"canSend":false,"sent":0,"suggestions":[]})"),
      std::string::npos);

  // The title comes from the summary, not from the event, and keeps its speaker label.
  EXPECT_EQ(view["view"]["title"], "Sprecher 2 berichtet");
  EXPECT_EQ(view["summary"]["summary"], "Anna erzählt.");
  // Labels are replaced as plain text, so the verb does not follow "Ich".
  EXPECT_EQ(view["summary"]["todos"], json::array({"Ich ruft an"}));
  // Unset parts are left out rather than written as null.
  EXPECT_FALSE(view["summary"].contains("template"));
  EXPECT_FALSE(view["summary"].contains("sections"));
  EXPECT_EQ(view["lines"],
            json::parse(R"([{"speaker":"Ich","start":0.0,"end":4.0,"text":"Guten Tag."},
                                           {"speaker":"Anna","start":4.0,"end":6.0,"text":"Hallo <b>"}])"));
  // Seconds add up each speaker's lines: 4 - 0 = 4 and 6 - 4 = 2. `named` is true only for the
  // name from `names.json`, not for "Ich", and a named speaker gets no suggestion although the
  // summary offers one.
  EXPECT_EQ(view["speakers"], json::parse(R"([
      {"label":"Sprecher 1","name":"Ich","me":true,"named":false,"seconds":4.0,"suggestion":null,"fromCalendar":false},
      {"label":"Sprecher 2","name":"Anna","me":false,"named":true,"seconds":2.0,"suggestion":null,"fromCalendar":false}])"));
  // Only the names are passed on, not the mail addresses.
  EXPECT_EQ(view["attendees"], json::array({"Dora Keller", "Eva"}));
  EXPECT_NE(view["markdown"].get<std::string>().find("05.03.2025"), std::string::npos);

  // Without a protocol the detail says null.
  const fs::path plain = meeting("p");
  EXPECT_NE(meeting_view_json(meeting_view(plain, *records::read_meta(plain), {}))
                .find(R"("summary":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace palvorin::meetings
