/*
 * Sends commands by name with JSON arguments to the program's command bodies, with fakes for the
 * file dialog, opener, keyboard and desktop, and compares the outcome: JSON text on success, a
 * German message on refusal. Tables hold the expected answers, and the first test walks them and
 * then matches their names against the shell's command table, so a command added there must be
 * entered here too. The remaining tests look past the answer at what a command changed: the
 * clipboard, the bar, or the word lists drawn from history and settings.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/send_command.hpp"
#include "dictation/fake_bar_peers.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/opener.hpp"
#include "platform/fake/shell.hpp"
#include "shell/windows.hpp"
#include "store/record_files.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::app {
namespace {
using core::CoreFixture;

using nlohmann::json;

// The fakes stand before `bodies` because it is built from them, and members are built in the
// order of declaration. Each test gets a fixture of its own, so nothing a command changes carries
// over to the next test.
struct Commands : CoreFixture {
  platform::fake::FakeFileDialog dialog;  // answers "nothing chosen"
  platform::fake::FakeOpener opener;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  AppCommands bodies{
      core,
      WordServices{dir.path(), runtime.blocking_executor(), dialog,
                   [](std::function<void()> job) {
                     // The job runs on the calling thread before the lambda returns true, so
                     // nothing is left pending from it.
                     job();
                     return true;
                   }},
      CommandServices{opener, layout, platform::fixed_env({}), {}, runtime.executor(), {}}};

  // Goes through `send_command` with the command's name, not straight to a method of `bodies`, so
  // the lookup by name is tested as well.
  shell::Outcome send(const std::string& name, json args) {
    return send_command(bodies, runtime.executor(), name, std::move(args));
  }
};

// Commands whose bodies come with later work, each with arguments that pass
// the bridge. Remove a row when its body lands.
const std::pair<const char*, const char*> kNotAvailableYet[] = {
    {"set_autostart", R"({"on":true})"},
    {"check_updates", "{}"},
    {"use_original", "{}"},
    {"toggle_formulate", "{}"},
    {"bar_control", R"({"action":"pause"})"},
    {"toggle_meeting", R"({"intent":"start"})"},
};

// Commands answered already, with their exact answer on an empty data
// folder, with every page opening.
struct Answered {
  const char* name;
  // JSON text, parsed afresh when the row is sent; "{}" stands for a command without arguments.
  const char* args;
  // A plain string is the JSON text of a success, so "null" means the four characters of a JSON
  // null. `std::unexpected` holds the message of a refusal.
  shell::Outcome outcome;
};
// Answers are compared as text, not as parsed JSON: `calendar_state` has to give connected, email
// and broken in just this order. The rows run from top to bottom on one fixture, so a row that
// changes stored data can affect those below it.
const Answered kAnswered[] = {
    {"ask_paste_permission", "{}", "true"},
    {"whats_new", "{}", "null"},
    {"open_neuigkeiten", "{}", std::unexpected("Das gibt es hier nicht.")},
    {"account_google", "{}", std::unexpected("Das gibt es hier nicht.")},
    {"account_microsoft", "{}", std::unexpected("Das gibt es hier nicht.")},
    {"calendar_connect", "{}", std::unexpected("Den Kalender gibt es hier nicht.")},
    {"word_suggestions", "{}", "[]"},       // no history yet
    {"import_dragon_words", "{}", "null"},  // the dialog closed without a file
    {"pause_hotkey", R"({"pause":true})", "null"},
    {"copy_text", R"({"text":"x"})", "null"},
    // Without a team archive, the notice that keeps the recording here.
    {"meeting_notice", "{}",
     "\"Kurzer Hinweis: Ich nehme dieses Gespräch mit Orlenta auf, damit ich hinterher ein "
     "Protokoll habe. Gespeichert wird es nur auf meinem Rechner. Ist das für alle in "
     "Ordnung?\""},
    {"open_help", "{}", "null"},
    {"save_settings", R"({"settings":{}})", "null"},
    {"retry_now", "{}", "null"},
    {"clear_history", "{}", "null"},
    {"delete_recording", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"retry_recording", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"keep_audio", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"list_meetings", "{}", "[]"},
    {"get_meeting", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"rename_speaker", R"({"id":"r","label":"Sprecher 1","name":"A"})",
     std::unexpected("Gibt es nicht.")},
    {"export_meeting", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"rewrite_protocol", R"({"id":"r","template":"allgemein"})", std::unexpected("Gibt es nicht.")},
    {"share_protocol_to", R"({"id":"r","addresses":"a@b.ch"})", std::unexpected("Gibt es nicht.")},
    {"share_protocol_now", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"share_protocol_stop", R"({"id":"r"})", std::unexpected("Gibt es nicht.")},
    {"calendar_state", "{}", R"({"connected":false,"email":"","broken":false})"},
    {"calendar_disconnect", "{}", R"({"connected":false,"email":"","broken":false})"},
    {"open_archive", "{}", "null"},
    {"account_skip_relogin", "{}", "null"},
    {"team_archive_open_web", "{}", "null"},
    {"team_archive_settings", R"({"shareMeetings":true,"dictations":true})",
     std::unexpected("Dieser Computer hat das Archiv noch nicht.")},
    {"team_archive_forget", "{}", "null"},
    // Pairing needs this computer's membership before it asks anything.
    {"team_archive_pair", "{}", std::unexpected("Dieser Computer hat das Archiv noch nicht.")},
    {"open_konto", "{}", "null"},
    {"open_review_page", "{}",
     std::unexpected("Die Seite für Bewertungen ist gerade nicht bekannt.")},
    {"open_legal", R"({"page":"impressum"})", std::unexpected("Diese Seite gibt es nicht.")},
    {"bar_buttons", R"({"rects":[[1,2,3,4]]})", "null"},
    // Refused by their checks before anything is sent.
    {"send_review",
     R"({"rating":5,"text":"t","name":"n","role":"r","city":"c","email":"e","publish":false})",
     std::unexpected("Bitte schreib ein paar Worte.")},
    {"send_support", R"({"category":"c","text":"t","email":"e"})",
     std::unexpected("Bitte wähle, worum es geht.")},
};

// Commands that ask the service first; account_commands_itest and the
// archive's integration tests answer them against a fake one.
const char* const kAskTheService[] = {
    "account_state",     "account_login",          "account_verify",      "account_logout",
    "account_delete",    "team_archive_state",     "team_archive_enable", "team_archive_join",
    "team_archive_mail", "team_archive_team_slack"};

// No bar is attached here, so `toggle_formulate` is refused; the same command answers "null" in
// BarCommandsReachTheBar, after `attach_bar`.
TEST_F(Commands, EveryCommandIsEitherAnsweredOrNotAvailableYet) {
  std::set<std::string> listed;
  for (const auto& [name, args] : kNotAvailableYet) {
    listed.insert(name);
    EXPECT_EQ(send(name, json::parse(args)), shell::not_available()) << name;
  }
  for (const auto& a : kAnswered) {
    listed.insert(a.name);
    EXPECT_EQ(send(a.name, json::parse(a.args)), a.outcome) << a.name;
  }
  // These names are only entered for the comparison with the command table; nothing is sent for
  // them here.
  for (const char* name : kAskTheService) listed.insert(name);
  listed.insert("get_state");
  listed.insert("list_mics");
  // Only the start of these two answers is compared. `value()` throws on a refusal, so that fails
  // the test too.
  EXPECT_TRUE(send("list_mics", json::object()).value().starts_with(R"({"list":[)"));
  EXPECT_TRUE(send("get_state", json::object()).value().starts_with(R"({"settings":{"hotkey":)"));
  std::set<std::string> table;
  for (const auto& c : shell::command_table()) table.insert(std::string(c.name));
  // Fails both ways: for a command of the shell that no list here names, and for a name here that
  // the shell no longer has.
  EXPECT_EQ(listed, table);
  // Pins the wording itself, because the loop above compares with `not_available()` and would pass
  // with any text.
  EXPECT_EQ(shell::not_available(),
            shell::Outcome(std::unexpected("Das gibt es in dieser Version noch nicht.")));
}

TEST_F(Commands, CopyTextReplacesTheClipboardOrSaysItIsUnreachable) {
  // Known content from before, so the next check proves a replacement and not just a write to an
  // empty clipboard.
  desktop.copy_text("vorher");
  EXPECT_EQ(send("copy_text", {{"text", "Grüße <b>"}}), shell::Outcome("null"));
  EXPECT_EQ(desktop.clipboard_text(), "Grüße <b>");
  // Empty text is written like any other: it clears the clipboard instead of leaving the earlier
  // text there.
  EXPECT_EQ(send("copy_text", {{"text", ""}}), shell::Outcome("null"));
  EXPECT_EQ(desktop.clipboard_text(), "");

  desktop.refuse_clipboard = true;
  EXPECT_EQ(send("copy_text", {{"text", "x"}}),
            shell::Outcome(std::unexpected("Zwischenablage nicht erreichbar.")));
  // Still empty from the step before, so the refused "x" did not get through.
  EXPECT_EQ(desktop.clipboard_text(), "");
}

TEST_F(Commands, BarCommandsReachTheBar) {
  // The 4.5 shows that fractions survive: the rectangles are kept as doubles, not rounded to whole
  // pixels.
  EXPECT_EQ(send("bar_buttons", json::parse(R"({"rects":[[1,2,3,4.5]]})")), "null");
  EXPECT_EQ(core.bar.button_rects.copy(), (std::vector<std::array<double, 4>>{{1, 2, 3, 4.5}}));

  // Hides the fixture's `desktop` for the rest of this test; the bar and its window belong to this
  // one.
  platform::fake::FakeShell desktop;
  auto* window = static_cast<platform::fake::FakeWindow*>(
      *desktop.create_window(shell::overlay_window_spec()));
  const auto layout = platform::fake::FakeKeyLayout::us();
  dictation::FakeBarPeers peers;
  dictation::BarApp bar{core, desktop, layout, peers, runtime.executor()};
  bodies.attach_bar(bar);
  // Reads the flag from the state at each call, so it can be asked before and after a switch.
  const auto formulate = [&] {
    return core.app_state.with([](core::AppState& s) { return s.formulate; });
  };

  // Only a recording dictation has the switch.
  EXPECT_EQ(send("toggle_formulate", json::object()), "null");
  // The answer is "null" whether or not anything was switched, so only the flag tells the two
  // cases apart.
  EXPECT_FALSE(formulate());
  // The folder's last part, r1, is the id that the discard command below names.
  core.app_state.with([](core::AppState& s) {
    s.running_dictation = core::ActiveRecording{"/d/recordings/r1", nullptr};
    s.dictation_phase = core::DictationPhase::Recording;
  });
  EXPECT_EQ(send("toggle_formulate", json::object()), "null");
  EXPECT_TRUE(formulate());
  // Exactly one event: the first toggle, without a dictation, sent the window nothing. The
  // assertion also guards the access to element 0.
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(json::parse(window->events[0].second)["kind"], "rec");

  EXPECT_EQ(send("bar_control", json::parse(R"({"action":"discard","id":"r1"})")), "null");
  // Discard reaches the peers as "cancel", and neither toggle left an entry in their log.
  EXPECT_EQ(peers.log, std::vector<std::string>{"cancel"});
}

TEST_F(Commands, OwnWordCommandsReadTheCurrentSettingsAndHistory) {
  // Kubernetes and Xaver stand in both texts and are expected back. "Mit" and "mit" also occur in
  // both, yet are not suggested.
  for (const char* text : {"Mit Kubernetes und Xaver", "Auf Kubernetes mit Xaver"}) {
    ASSERT_TRUE(store::add_history_entry(dir.path(), text, std::nullopt, 1));
  }
  EXPECT_EQ(send("word_suggestions", json::object()), shell::Outcome(R"(["Kubernetes","Xaver"])"));
  // Set straight in the running state, without `save_settings`: the next call already drops Xaver,
  // so the settings are read anew each time.
  core.app_state.with([](core::AppState& s) { s.current_settings.fixups = "xaver => Xaver"; });
  EXPECT_EQ(send("word_suggestions", json::object()), shell::Outcome(R"(["Kubernetes"])"));

  testing::write_all(dir.path() / "woerter.txt", "Xaver\nBrixel\n");
  // Has to come before the command, as the dialog otherwise answers that nothing was chosen and
  // the import gives "null".
  dialog.answer(platform::PickedFile{platform::PickedFile::Kind::Path,
                                     (dir.path() / "woerter.txt").string()});
  // The file's two words make `found` 2. Xaver counts under `already`, since the fixup set above
  // has it, which leaves Brixel as the one word to add: 2 = 1 new + 0 known + 1 already + 0 left
  // out.
  EXPECT_EQ(send("import_dragon_words", json::object()),
            shell::Outcome(R"({"words":["Brixel"],"found":2,"known":0,"already":1,"left_out":0})"));
}

}  // namespace
}  // namespace palvorin::app
