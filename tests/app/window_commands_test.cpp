/*
 * Runs the window's commands against a temporary data folder and compares what they return, what
 * they leave on disk and what they ask the desktop to open. A test writes recordings and data
 * files or changes the shared core state, calls a command on the fixture, then checks the outcome.
 * Success is JSON text, with null where there is nothing to report, and failure is a plain text.
 * Several tests call a command again after changing the state in between, so the order of their
 * steps matters. Start at login and the account page also have free functions, which are tested
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/commands.hpp"
#include "app/page_links.hpp"
#include "app/recording_commands.hpp"
#include "audio/wav.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/opener.hpp"
#include "records/meta.hpp"
#include "store/install.hpp"
#include "store/settings.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::app {
namespace {
using core::CoreFixture;

namespace fs = std::filesystem;
using palvorin::testing::read_all;
using palvorin::testing::write_all;

// Builds the failing form of an outcome, so one EXPECT_EQ checks both that a command failed and
// that it gave exactly this text.
shell::Outcome error(std::string text) {
  return std::unexpected(std::move(text));
}

// Members are initialised in the order they are declared. The paths and fakes therefore have to
// stay above words and bodies, whose initialisers use them.
struct WindowCommands : CoreFixture {
  platform::fake::FakeOpener opener;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::german();
  // HOME in the environment given to the commands is this folder, so a kept recording lands in the
  // temporary Downloads folder and not in that of the person running the tests.
  fs::path home = dir.path() / "home";
  fs::path data = dir.path();
  fs::path recordings = dir.path() / "recordings";
  platform::fake::FakeFileDialog dialog;
  WordServices words{dir.path(), runtime.blocking_executor(), dialog,
                     [](std::function<void()>) { return false; }};
  // The empty braces after the environment leave the start-at-login functions unset. The state
  // then reports autostart as false, which the exact text in the first test relies on.
  AppCommands bodies{core, words,
                     CommandServices{opener,
                                     layout,
                                     platform::fixed_env({{"HOME", home.string()}}),
                                     {},
                                     runtime.executor(),
                                     {}}};

  // Only Downloads is created up front, because keeping audio fails without it. The recordings
  // folder appears with the first recording, so tests without one also cover its absence.
  WindowCommands() { fs::create_directories(home / "Downloads"); }

  // Writes a recording's folder and record and returns the folder. The record is taken by value
  // and its id overwritten, so folder name and stored id agree while the caller's copy keeps its
  // own id. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  fs::path recording(const std::string& id, records::Meta meta) {
    meta.id = id;
    const auto folder = recordings / id;
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }
  // The plainest record that counts as waiting work: a dictation in the pending state. Tests
  // change single members of it to get their special cases.
  static records::Meta dictation(std::uint64_t created_at) {
    records::Meta m;
    m.kind = records::RecordingKind::Dictation;
    m.state = records::RecordingState::Pending;
    m.createdAt = created_at;
    return m;
  }
  // A finished segment with `samples` samples of a constant level.
  static void segment(const fs::path& folder, std::uint32_t index, std::size_t samples) {
    const std::vector<float> pcm(samples, 0.25f);
    // The fixed four zeros give the five-digit file name only for indexes 0 to 9.
    write_all(folder / ("seg-0000" + std::to_string(index) + ".wav"), audio::encode_wav_16k(pcm));
    // Appending lets repeated calls build up one list, so segments must be added in index order.
    // The length is whole seconds by integer division: 32000 samples are listed as 2.000, but 8000
    // would be listed as 0.000.
    std::ofstream(folder / "segments.txt", std::ios::app)
        << index << ' ' << (samples / 16000) << '.' << "000\n";
  }
};

TEST_F(WindowCommands, StateIsTheExactCompactRecordWithFilesReadAndCoreCopied) {
  write_all(data / "history.json",
            R"([{"at":20,"text":"Zweiter","original":"zweiter roh"},{"at":10,"text":"Erster"}])");
  write_all(data / "review.json", R"({"firstOkAt":5,"ok":3,"lastErrorAt":7,"lastOk":true})");
  write_all(data / "team-snippets.json", R"([{"cue":"mfg","text":"Mit freundlichen Grüssen"}])");

  // The two segments of d-new last 32000 / 16000 = 2 s and 16000 / 16000 = 1 s, which gives the
  // 3.0 seconds in the expected text.
  auto with_error = dictation(300);
  with_error.error = "Keine Verbindung zum Server.";
  segment(recording("d-new", with_error), 0, 32000);
  segment(recordings / "d-new", 1, 16000);
  // A record with neither state nor kind still has to be listed as a pending dictation, here with
  // 0.0 seconds since it has no segments.
  auto stateless = dictation(200);
  stateless.state.reset();
  stateless.kind.reset();
  recording("d-old", stateless);
  // A refused recording stays in the pending list and is told apart by its failed flag alone, as
  // its error is null.
  auto refused = dictation(100);
  refused.failed = true;
  recording("d-refused", refused);
  // From here on come the recordings that must not be listed: one still being recorded, a meeting,
  // one with a discarded marker file and one whose record is broken JSON. Three of them have newer
  // times than d-new, so a missing filter would put them at the head of the list.
  auto still_recording = dictation(400);
  still_recording.state = records::RecordingState::Recording;
  recording("d-rec", still_recording);
  auto meeting = dictation(500);
  meeting.kind = records::RecordingKind::Meeting;
  recording("m-pending", meeting);
  recording("d-discarded", dictation(600));
  write_all(recordings / "d-discarded" / "discarded", "");
  // One unreadable record may only drop its own folder from the list. It must not make the whole
  // state fail.
  fs::create_directories(recordings / "kaputt");
  write_all(recordings / "kaputt" / "meta.json", "{");

  core.app_state.with([](core::AppState& s) {
    s.current_settings.swiss = false;
    s.running_meeting = core::RunningMeeting{{"/x", nullptr}, 1'700'000'123'456};
  });
  core.shared.hotkey_problem.with([](auto& p) { p = "Dieses Tastenkürzel ist besetzt."; });

  // The comparison is on text, so the order of members, the lack of spaces and number forms such
  // as 3.0 are part of what is checked. A member added to the state has to be added here at the
  // same place. The recordings path is pasted in unescaped, which works as long as it has no quote
  // or backslash.
  const std::string expected =
      R"({"settings":{"hotkey":"Control+Alt+Space","language":"de-CH","smooth":true,"tone":"auto",)"
      R"("fixups":"","ignoredWords":[],"history":true,"sounds":true,"duckMusic":true,"mic":"",)"
      R"("archiveDays":0,"swiss":false,"detectMeetings":true,"domains":[],"meetingTemplate":"","snippets":[]},)"
      R"("history":[{"at":20,"text":"Zweiter","original":"zweiter roh"},{"at":10,"text":"Erster"}],)"
      R"("pending":[{"id":"d-new","createdAt":300,"seconds":3.0,"error":"Keine Verbindung zum Server.","failed":false},)"
      R"({"id":"d-old","createdAt":200,"seconds":0.0,"error":null,"failed":false},)"
      R"({"id":"d-refused","createdAt":100,"seconds":0.0,"error":null,"failed":true}],)"
      R"("meetingStarted":1700000123456,"archivePath":")" +
      recordings.string() +
      R"(","mayPaste":true,"autostart":false,"hotkeyLabel":"Strg+Alt+Leertaste",)"
      R"("hotkeyProblem":"Dieses Tastenkürzel ist besetzt.","defaultHotkey":"Control+Alt+Space",)"
      R"("isMac":false,"version":"1.3.10",)"
      R"("swiss":{"region":true,"offered":true,"available":true,"shown":false,"only":true},)"
      R"("review":{"firstOkAt":5,"ok":3,"lastErrorAt":7,"lastOk":true},)"
      R"("teamSnippets":[{"cue":"mfg","text":"Mit freundlichen Grüssen"}],"whiteLabel":true})";
  EXPECT_EQ(bodies.get_state(), shell::Outcome(expected));
}

// Missing files are a normal first start: the lists come back empty and the review counters as
// zeros, not as an error.
TEST_F(WindowCommands, StateOfAnEmptyDataFolder) {
  auto state = nlohmann::json::parse(bodies.get_state().value());
  EXPECT_EQ(state["history"], nlohmann::json::array());
  EXPECT_EQ(state["pending"], nlohmann::json::array());
  EXPECT_TRUE(state["meetingStarted"].is_null());
  EXPECT_TRUE(state["hotkeyProblem"].is_null());
  EXPECT_EQ(state["review"],
            nlohmann::json::parse(R"({"firstOkAt":0,"ok":0,"lastErrorAt":0,"lastOk":false})"));
}

TEST_F(WindowCommands, StateAsksTheStartAtLoginServiceEachTime) {
  bool on = true;
  // A second set of commands over the same core, whose read function captures the flag by
  // reference. Flipping the flag between two calls would go unnoticed if the first answer were
  // kept.
  AppCommands asking{core, words,
                     CommandServices{opener,
                                     layout,
                                     platform::fixed_env({}),
                                     {[&]() -> std::expected<bool, std::string> { return on; }, {}},
                                     runtime.executor(),
                                     {}}};
  EXPECT_TRUE(nlohmann::json::parse(asking.get_state().value())["autostart"]);
  on = false;
  EXPECT_FALSE(nlohmann::json::parse(asking.get_state().value())["autostart"]);
}

// The result is what the read function reports after switching, not what was asked for: asking for
// true gives false when reading fails. Only a failed switch is an error, and its system text
// EACCES is replaced by a fixed sentence.
TEST(SetAutostart, OnlyTheSwitchFailureIsAnError) {
  using R = std::expected<bool, std::string>;
  const auto ok = [](bool) -> std::expected<void, std::string> { return {}; };
  const auto broken = [](bool) -> std::expected<void, std::string> {
    return std::unexpected("EACCES");
  };
  EXPECT_EQ(set_autostart_body({[] { return R(true); }, ok}, true), R(true));
  EXPECT_EQ(set_autostart_body({[] { return R(std::unexpected("?")); }, ok}, true), R(false));
  EXPECT_EQ(set_autostart_body({[] { return R(true); }, broken}, false),
            R(std::unexpected("Autostart liess sich nicht ändern.")));
}

// The first call runs before any history file exists and must already succeed. The second has a
// file to remove.
TEST_F(WindowCommands, ClearHistoryRemovesTheFileAndAMissingOneIsNoFailure) {
  EXPECT_EQ(bodies.clear_history(), shell::Outcome("null"));
  write_all(data / "history.json", "[]");
  EXPECT_EQ(bodies.clear_history(), shell::Outcome("null"));
  EXPECT_FALSE(fs::exists(data / "history.json"));
}

TEST_F(WindowCommands, HostileIdsAreRefusedWithoutTouchingAnyFile) {
  // Folders an id must never reach: one beside the recordings, one inside.
  write_all(dir.path() / "x", "keep");
  fs::create_directories(recordings / "a" / "b");
  write_all(recordings / "a" / "b" / "meta.json", "keep");
  // Besides climbing out with dots, an id can mislead a path join in quieter ways. An absolute
  // path replaces the recordings folder altogether, and an empty id or a single dot names the
  // recordings folder itself, so a delete would take all of it. The answer is the same as for a
  // recording without a record, so it does not tell which rule refused the id.
  for (const std::string& id : std::vector<std::string>{
           "../x", "", "a/b", (dir.path() / "x").string(), ".", "..", "a b", "a\\b"}) {
    EXPECT_EQ(bodies.delete_recording(id), error("Gibt es nicht.")) << id;
    EXPECT_EQ(bodies.retry_recording(id), error("Gibt es nicht.")) << id;
    EXPECT_EQ(bodies.keep_audio(id), error("Gibt es nicht.")) << id;
  }
  EXPECT_EQ(read_all(dir.path() / "x"), "keep");
  EXPECT_EQ(read_all(recordings / "a" / "b" / "meta.json"), "keep");
  EXPECT_TRUE(palvorin::testing::names_in(home / "Downloads").empty());
}

TEST_F(WindowCommands, DeleteRefusesTheRunningMeetingFirstThenOneInWork) {
  const auto folder = recording("m1", dictation(1));
  core.app_state.with([&](core::AppState& s) {
    // The path has an extra dot in it, so the running meeting is recognised only if paths are
    // compared by place and not by their text. The meeting and the processing mark set below both
    // block the delete at once, and the first answer shows that the meeting is checked first.
    s.running_meeting = core::RunningMeeting{{recordings / "." / "m1", nullptr}, 1};
  });
  ASSERT_TRUE(core::mark_processing(core, "m1"));
  EXPECT_EQ(bodies.delete_recording("m1"), error("Das Meeting läuft noch."));
  core.app_state.with([](core::AppState& s) { s.running_meeting.reset(); });
  EXPECT_EQ(bodies.delete_recording("m1"), error("Wird gerade verarbeitet. Gleich nochmal."));
  // Both refusals must leave the record in place. Only after the mark is taken away does the same
  // call go through.
  EXPECT_TRUE(fs::exists(folder / "meta.json"));
  core::unmark_processing(core, "m1");
  write_all(data / "history.json", R"([{"at":1,"text":"bleibt"}])");
  EXPECT_EQ(bodies.delete_recording("m1"), shell::Outcome("null"));
  EXPECT_FALSE(fs::exists(folder));
  // Deleting a recording leaves the history alone, even an entry with the same time as the
  // recording.
  EXPECT_EQ(read_all(data / "history.json"), R"([{"at":1,"text":"bleibt"}])");
}

// A retry rewrites the record on disk, so a member lost in reading or writing would be lost for
// good. The members are given telling values and the whole record is compared. Only failed,
// attempts, nextTry and error go back to their start values, while the state stays Done.
TEST_F(WindowCommands, RetryKeepsEveryOtherMemberOfTheRecord) {
  records::Meta before = dictation(1765963800000);
  // The helper sets the id on its own copy only, so it is set here too. Otherwise the final
  // comparison would fail on the id.
  before.id = "r-1";
  before.kind = records::RecordingKind::Meeting;
  before.state = records::RecordingState::Done;
  before.endedAt = 1765967400000;
  before.language = "de-CH";
  before.node = "https://ch.example.test";
  before.text = "Grüezi";
  before.original = "grüezi";
  before.lines = {{"Sprecher 1", 0.0, 2.5, "Guten Morgen."}};
  before.speakers = 1;
  before.me = "Sprecher 1";
  before.summary = records::Summary{"Runde", "Kurz.", {"a"}, {"b"}, {"c"}, {}, "Projekt", {}};
  before.attempts = 7;
  before.nextTry = 99;
  before.error = "Nein.";
  before.failed = true;
  before.audioDeleted = true;
  const auto folder = recording(before.id, before);
  EXPECT_EQ(bodies.retry_recording(before.id), shell::Outcome("null"));
  records::Meta expected = before;
  expected.failed = false;
  expected.attempts = 0;
  expected.nextTry = 0;
  expected.error.reset();
  EXPECT_EQ(records::read_meta(folder), expected);
}

TEST_F(WindowCommands, KeepAudioNamesTheFileByTheUtcDayAndReplacesItOnASecondCall) {
  // 2025-03-06 23:59:59.999 UTC is already the 7th in Tokyo's neighbourhood.
  const char* old_tz = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer from getenv may no longer hold the
  // old text afterwards.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // This zone is 14 hours ahead of UTC, so a name made from local time would say 07.03.2025.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  const auto folder = recording("rec-1a2b", dictation(1741305599999));
  segment(folder, 0, 16000);
  // The name ends in the tail of the id, 1a2b from rec-1a2b. The quotes belong to the outcome,
  // which is a JSON string.
  EXPECT_EQ(bodies.keep_audio("rec-1a2b"),
            shell::Outcome(R"("Orlenta Aufnahme 06.03.2025 1a2b.wav")"));
  const auto file = home / "Downloads" / "Orlenta Aufnahme 06.03.2025 1a2b.wav";
  // A 44-byte WAV header plus two bytes for each of the 16000 samples makes 32044 bytes. With the
  // second segment below it is 64044.
  EXPECT_EQ(read_all(file).size(), 44u + 2 * 16000);
  EXPECT_EQ(opener.calls(), std::vector<std::string>{"reveal " + file.string()});

  segment(folder, 1, 16000);
  // Showing the file is a courtesy once it is saved, so a failing file manager must not turn the
  // kept recording into an error.
  opener.fail_with("kein Dateimanager");
  EXPECT_EQ(bodies.keep_audio("rec-1a2b"),
            shell::Outcome(R"("Orlenta Aufnahme 06.03.2025 1a2b.wav")"));
  EXPECT_EQ(read_all(file).size(), 44u + 2 * 32000);
  EXPECT_EQ(palvorin::testing::names_in(home / "Downloads").size(), 1u);
  // The time zone belongs to the whole process, so later tests would inherit it. A variable that
  // was unset is removed again and not set to an empty text. The checks above are EXPECTs, so this
  // also runs after a failed one.
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(WindowCommands, KeepAudioFailuresLeaveTheRecordingAsItWas) {
  const auto empty = recording("leer", dictation(1));
  EXPECT_EQ(bodies.keep_audio("leer"), error("Die Aufnahme ist leer."));

  const auto missing = recording("fehlt", dictation(1));
  // The list names a segment whose WAV file does not exist. That is a read failure, unlike the
  // recording above, which lists nothing and counts as empty.
  write_all(missing / "segments.txt", "0 1.000\n");
  EXPECT_EQ(bodies.keep_audio("fehlt"), error("Aufnahme liess sich nicht lesen."));

  fs::create_directories(recordings / "ohne-meta");
  EXPECT_EQ(bodies.keep_audio("ohne-meta"), error("Gibt es nicht."));

  const auto full = recording("voll", dictation(1));
  segment(full, 0, 16000);
  const std::string meta_before = read_all(full / "meta.json");
  // This removes only an empty folder and throws otherwise, so it also relies on the failed calls
  // above having left nothing in Downloads.
  fs::remove(home / "Downloads");
  EXPECT_EQ(bodies.keep_audio("voll"), error("Downloads-Ordner fehlt."));
  EXPECT_EQ(read_all(full / "meta.json"), meta_before);
  EXPECT_EQ(palvorin::testing::names_in(full),
            (std::vector<std::string>{"meta.json", "seg-00000.wav", "segments.txt"}));
}

TEST_F(WindowCommands, KeepAudioWritesSegmentBySegmentTheBytesOfTheWholeSignal) {
  const auto folder = recording("lang-1234", dictation(1741305599999));
  // Levels that the 16-bit conversion rounds, clips and truncates, a
  // stereo segment at another rate that is mixed and converted.
  std::vector<float> first(16000);
  // The ramp runs from -1.5 through 0 at sample 8000 to just below 1.5, so both ends lie outside
  // the range of -1 to 1 and must be clipped.
  for (std::size_t i = 0; i < first.size(); ++i)
    first[i] = -1.5f + 3.0f * static_cast<float>(i) / static_cast<float>(first.size());
  write_all(folder / "seg-00000.wav", audio::encode_wav_16k(first));
  // The 48000 values are relabelled below as 24000 stereo frames at 48000 Hz, which is half a
  // second and matches the 0.500 in the list.
  std::string stereo = audio::encode_wav_16k(std::vector<float>(2 * 24000, 0.3f));
  stereo[22] = 2;                                    // channels
  // The rate is stored with its low byte first, so 0x80 0xBB reads as 0xBB80 = 48000. The two
  // higher bytes are already zero for 16000.
  stereo[24] = char(0x80), stereo[25] = char(0xBB);  // 48000 Hz
  write_all(folder / "seg-00001.wav", stereo);
  write_all(folder / "seg-00002.wav", audio::encode_wav_16k(std::vector<float>(8000, -0.7f)));
  write_all(folder / "segments.txt", "0 1.000\n1 0.500\n2 0.500\n");

  // Reads all segments into memory at once, with the largest 32-bit number as an open end.
  // Encoding that signal gives the bytes the kept file has to match.
  const auto whole = audio::read_segments_audio(folder, 0, 4294967295U);
  ASSERT_TRUE(whole);
  EXPECT_EQ(bodies.keep_audio("lang-1234"),
            shell::Outcome(R"("Orlenta Aufnahme 06.03.2025 1234.wav")"));
  const auto file = home / "Downloads" / "Orlenta Aufnahme 06.03.2025 1234.wav";
  EXPECT_EQ(read_all(file), audio::encode_wav_16k(*whole));

  // A segment that cannot be read part-way leaves the kept file as it was
  // and no temporary file beside it.
  const std::string kept = read_all(file);
  // Segment 3 has no file, so the failure comes only after three segments could be read.
  write_all(folder / "segments.txt", "0 1.000\n1 0.500\n2 0.500\n3 1.000\n");
  EXPECT_EQ(bodies.keep_audio("lang-1234"), error("Aufnahme liess sich nicht lesen."));
  EXPECT_EQ(read_all(file), kept);
  EXPECT_EQ(palvorin::testing::names_in(home / "Downloads"),
            std::vector<std::string>{"Orlenta Aufnahme 06.03.2025 1234.wav"});

  // A target that cannot be replaced (a folder of that name): the save
  // fails, also then without leaving anything behind.
  const auto other = recording("zwei-5678", dictation(1741305599999));
  segment(other, 0, 16000);
  // The folder has something in it, so it can be neither overwritten by renaming a file onto it
  // nor taken away by a plain remove.
  fs::create_directories(home / "Downloads" / "Orlenta Aufnahme 06.03.2025 5678.wav" / "x");
  EXPECT_EQ(bodies.keep_audio("zwei-5678"), error(std::string(store::kSaveFailedText)));
  EXPECT_EQ(palvorin::testing::names_in(home / "Downloads"),
            (std::vector<std::string>{"Orlenta Aufnahme 06.03.2025 1234.wav",
                                      "Orlenta Aufnahme 06.03.2025 5678.wav"}));
}

TEST_F(WindowCommands, PagesOpenOnlyKnownSecureAddresses) {
  EXPECT_EQ(bodies.open_help(), shell::Outcome("null"));
  EXPECT_EQ(bodies.team_archive_open_web(), shell::Outcome("null"));
  EXPECT_EQ(bodies.open_legal("avv"), shell::Outcome("null"));
  // The page name has to match a known one exactly. Capitals, a trailing space or a slash are not
  // tidied up first.
  for (const char* page : {"AVV", "avv ", "avv/", "", "../hilfe"})
    EXPECT_EQ(bodies.open_legal(page), error("Diese Seite gibt es nicht.")) << page;
  // The fixture's service runs on this computer over plain HTTP.
  EXPECT_EQ(bodies.open_konto(), shell::Outcome("null"));

  EXPECT_EQ(bodies.open_review_page(),
            error("Die Seite für Bewertungen ist gerade nicht bekannt."));
  // An address with another scheme gets the same answer as no address at all and never reaches the
  // opener.
  core.app_state.with([](core::AppState& s) { s.review_page = "javascript:alert(1)"; });
  EXPECT_EQ(bodies.open_review_page(),
            error("Die Seite für Bewertungen ist gerade nicht bekannt."));
  core.app_state.with(
      [](core::AppState& s) { s.review_page = "https://bewertung.example/orlenta"; });
  EXPECT_EQ(bodies.open_review_page(), shell::Outcome("null"));

  // The list holds the five successful calls in order. The refused pages and the two refused
  // review addresses left no entry.
  EXPECT_EQ(opener.calls(),
            (std::vector<std::string>{
                "open https://www.orlenta.ch/hilfe/", "open https://www.orlenta.ch/app/",
                "open https://www.orlenta.ch/avv/", "open http://127.0.0.1:9/konto",
                "open https://bewertung.example/orlenta"}));

  // Help and the archive folder replace the opener's text with their own sentence, while the team
  // archive passes it on unchanged.
  opener.fail_with("no handler");
  EXPECT_EQ(bodies.open_help(), error("Browser liess sich nicht öffnen."));
  EXPECT_EQ(bodies.team_archive_open_web(), error("no handler"));
  EXPECT_EQ(bodies.open_archive(), error("Ordner liess sich nicht öffnen."));
  EXPECT_TRUE(fs::is_directory(recordings)) << "the folder is made before it is opened";
}

TEST(AccountPage, OnlySecureOrLocalAddressesAreOpened) {
  platform::fake::FakeOpener opener;
  // Plain HTTP needs a host that is exactly a loopback name. Names that merely start like one are
  // refused, and so is a malformed address: text after the closing bracket, a missing bracket or a
  // letter in the port.
  for (const char* base :
       {"http://orlenta.ch", "http://127.0.0.1.evil.ch", "http://localhost@evil.ch", "ftp://x",
        // A user part makes the loopback name a mere name: the host is what follows "@".
        "http://localhost:@evil.example", "http://127.0.0.1:80@evil.example/a",
        "http://[::1]:x@evil.example/a", "http://[::1]x", "http://127.0.0.1:8o80",
        "http://localhost.evil.example", "http://[::1"})
    EXPECT_EQ(open_account_page(opener, base).error(),
              "Die Kontoseite ist gerade nicht erreichbar.")
        << base;
  EXPECT_TRUE(opener.calls().empty());
  // HTTPS passes for a public host. The loopback hosts pass over plain HTTP with or without a
  // port, with a path and in mixed case.
  for (const char* base : {"https://api.orlenta.ch", "http://localhost:8080", "http://127.0.0.1",
                           "http://[::1]:8080", "http://LocalHost", "http://127.0.0.1:9/api"})
    EXPECT_TRUE(open_account_page(opener, base)) << base;
}

TEST_F(WindowCommands, SkippingTheReloginForgetsTheFormerAddressAndMakesWaitingWorkDue) {
  records::Install install;
  install.installId = "i";
  install.token = "t";
  install.relogin = "alt@example.ch";
  ASSERT_TRUE(store::save_install(core.install_entry, install));
  auto waiting = dictation(1);
  // A later time for the next try would keep the recording waiting. Skipping has to set it to 0 in
  // the file, not just in memory.
  waiting.nextTry = 99;
  const auto folder = recording("w", waiting);
  EXPECT_EQ(bodies.account_skip_relogin(), shell::Outcome("null"));
  EXPECT_FALSE(store::load_install(core.install_entry)->relogin);
  EXPECT_EQ(records::read_meta(folder)->nextTry, 0u);
}

// Without a linked calendar the three members are still there, with empty values, and the command
// does not fail.
TEST_F(WindowCommands, CalendarStateWithoutALink) {
  EXPECT_EQ(bodies.calendar_state(),
            shell::Outcome(R"({"connected":false,"email":"","broken":false})"));
}

}  // namespace
}  // namespace palvorin::app
