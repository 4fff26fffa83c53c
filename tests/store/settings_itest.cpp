/*
 * Checks settings at two levels. load_settings and save_settings_file are run against exact bytes
 * in a temporary folder, including files that can't be used. save_settings is run through a
 * fixture that joins the file to a fake host, fake hotkeys, a German key layout and a manual
 * clock. The assertions pin its order: the shortcut is switched first, then the file is written,
 * and only then do the host's settings and microphone change. A refused shortcut thus changes
 * nothing, while a failed write leaves the new shortcut in force.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "store/hotkey_text.hpp"
#include "store/settings.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

namespace fs = std::filesystem;
using palvorin::testing::names_in;
using palvorin::testing::read_all;
using palvorin::testing::TempDir;
using palvorin::testing::write_all;
using platform::Shortcut;
using records::Settings;

// Compared byte for byte, so member order, indentation and the missing final newline all count. It
// stands for both default_settings() and Settings{}; a new member or a changed default has to be
// entered here as well.
constexpr const char* kDefaultsFile = R"({
  "hotkey": "Control+Alt+Space",
  "language": "de-CH",
  "smooth": true,
  "tone": "auto",
  "fixups": "",
  "ignoredWords": [],
  "history": true,
  "sounds": true,
  "duckMusic": true,
  "mic": "",
  "archiveDays": 0,
  "swiss": true,
  "detectMeetings": true,
  "domains": [],
  "meetingTemplate": "",
  "snippets": []
})";

// value() throws on text that doesn't parse, so a typing error in a test fails there instead of
// comparing empty shortcuts.
Shortcut shortcut(std::string_view text) {
  return platform::parse_shortcut(text).value();
}

Settings with_language(std::string language) {
  Settings s;
  s.language = std::move(language);
  return s;
}

TEST(LoadSettings, FileContentsToSettings) {
  // The array form assigns by position. Three elements fill hotkey, language and smooth; the rest
  // keep their defaults.
  Settings array_form;
  array_form.hotkey = "F9";
  array_form.language = "en";
  array_form.smooth = false;
  struct Case {
    // Differs from "", which is an existing but empty file. Both give the defaults.
    const char* content;  // nullptr: no file
    Settings expected;
  };
  // Among the failing cases, 4294967296 is one more than a 32-bit unsigned number holds, and the
  // last array has 17 elements for 16 members. A repeated key, a trailing comma and text after the
  // object also cost everything, while an unknown key is skipped.
  const Case cases[] = {
      {nullptr, Settings{}},
      {R"({"language": "en"})", with_language("en")},
      {R"({"language": ""})", Settings{}},  // repaired to "de-CH"
      {R"({"language": "en", "unknown": [1, {"a": null}]})", with_language("en")},
      {R"(["F9", "en", false])", array_form},
      // Any failure costs every member, also the valid ones.
      {R"({"language": null})", Settings{}},
      {R"({"language": "en", "archiveDays": -1})", Settings{}},
      {R"({"language": "en", "archiveDays": 1.5})", Settings{}},
      {R"({"language": "en", "archiveDays": 4294967296})", Settings{}},
      {R"({"hotkey": "F9", "language": "en", "hotkey": "F10"})", Settings{}},
      {R"({"language": "en",})", Settings{}},
      {R"({"language": "en"} x)", Settings{}},
      {R"(["h","l",true,"t","f",[],true,true,true,"m",1,true,true,[],"",[],null])", Settings{}},
      {"", Settings{}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    if (c.content) write_all(file, c.content);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << (c.content ? c.content : "(no file)");
    // The reader changes nothing on disk.
    if (c.content) {
      // Holds for unusable and repaired content too: setting a bad file aside is left to saving.
      EXPECT_EQ(read_all(file), c.content);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    } else {
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

TEST(SaveSettingsFile, FirstStartFileHoldsTheDefaultsExactly) {
  TempDir dir;
  ASSERT_TRUE(save_settings_file(dir.path(), records::default_settings()));
  EXPECT_EQ(read_all(dir.path() / "settings.json"), kDefaultsFile);
}

TEST(SaveSettingsFile, SnippetsAndListsAreWrittenIndentedAndReadBack) {
  TempDir dir;
  Settings s;
  s.ignoredWords = {"äh"};
  // Holds quotes and a line break, which must be escaped in the file and come back unchanged.
  s.snippets = {{"mfg", "Freundliche \"Grüsse\"\nAnna"}};
  ASSERT_TRUE(save_settings_file(dir.path(), s));
  const std::string text = read_all(dir.path() / "settings.json");
  EXPECT_NE(text.find("  \"ignoredWords\": [\n    \"äh\"\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"snippets\": [\n    {\n      \"cue\": \"mfg\",\n      \"text\": "
                      "\"Freundliche \\\"Grüsse\\\"\\nAnna\"\n    }\n  ]\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(load_settings(dir.path()), s);
}

TEST(SaveSettingsFile, AnUnusableFileIsKeptBeforeTheFirstSaveReplacesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  // Well-formed JSON, but -1 makes the whole file load as defaults. Saving those over it would
  // lose "en" and "USB", hence the copy.
  const std::string spoilt = R"({"language": "en", "mic": "USB", "archiveDays": -1})";
  write_all(file, spoilt);
  // The clock's milliseconds become the suffix of the kept file.
  ManualClock clock(1'700'000'000'123);
  ASSERT_TRUE(save_settings_file(dir.path(), Settings{}, clock));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"settings.json", "settings.json.broken-1700000000123"}));
  EXPECT_EQ(read_all(dir.path() / "settings.json.broken-1700000000123"), spoilt);
  EXPECT_EQ(read_all(file), kDefaultsFile);

  // The file now reads, so later saves keep nothing more.
  clock.set_millis(1'700000'000'999);
  ASSERT_TRUE(save_settings_file(dir.path(), with_language("en"), clock));
  // The clock has moved on, so another copy would have a name of its own and make it three files.
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
  EXPECT_EQ(load_settings(dir.path()).language, "en");
}

TEST(SaveSettingsFile, ReadableOrMissingFilesAreNotKept) {
  TempDir dir;
  ManualClock clock(5);
  ASSERT_TRUE(save_settings_file(dir.path(), Settings{}, clock));  // missing
  // Repair while loading doesn't count as failure, so this file is simply replaced.
  write_all(dir.path() / "settings.json", R"({"language": ""})");  // valid, even if repaired
  ASSERT_TRUE(save_settings_file(dir.path(), Settings{}, clock));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SaveSettingsFile, AFileWeMayNotReadIsKeptToo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  write_all(file, R"({"language": "en"})");
  // Mode 0 prevents reading, but the file can still be renamed, as that needs rights on the folder
  // only.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ManualClock clock(42);
  ASSERT_TRUE(save_settings_file(dir.path(), Settings{}, clock));
  const fs::path kept = dir.path() / "settings.json.broken-42";
  // The mode moved along with the file, so the copy has to be opened up before its content can be
  // compared.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  EXPECT_EQ(read_all(kept), R"({"language": "en"})");
  EXPECT_EQ(read_all(file), kDefaultsFile);
}

TEST(SaveSettingsFile, AFailedWriteGivesTheSystemsText) {
  TempDir dir;
  auto r = save_settings_file(dir.path() / "missing", Settings{});
  ASSERT_FALSE(r);
  // Looks only for the marker of a system error, leaving the wording and number open.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// AppState as far as the save path sees it.
class FakeHost final : public SettingsHost {
 public:
  Settings settings;
  // Empty means that no shortcut is held at the moment.
  std::optional<Shortcut> hotkey;
  // Stays empty until it is set, so a test can tell "never called" from "called with some text".
  // The same goes for mic.
  std::optional<std::string> tray_label;
  std::optional<std::string> mic;
  bool problem_cleared = false;

  std::string current_hotkey() override { return settings.hotkey; }
  void replace_settings(Settings s) override { settings = std::move(s); }
  // Hands over the shortcut and leaves none behind. A save path that takes it and doesn't put one
  // back shows up as an empty hotkey.
  std::optional<Shortcut> take_dictation_hotkey() override {
    return std::exchange(hotkey, std::nullopt);
  }
  void put_dictation_hotkey(Shortcut s) override { hotkey = std::move(s); }
  void clear_hotkey_problem() override { problem_cleared = true; }
  void set_tray_dictation_label(std::string text) override { tray_label = std::move(text); }
  void set_selected_mic(std::string name) override { mic = std::move(name); }
};

class SaveSettings : public ::testing::Test {
 protected:
  // Brings the three places into step: the host holds the default shortcut, the fake has it
  // registered, and the file contains the same settings. preset leaves no trace in calls(), so
  // tests see only what the save did.
  void SetUp() override {
    host.hotkey = shortcut(host.settings.hotkey);
    keys.preset(*host.hotkey);
    ASSERT_TRUE(save_settings_file(dir.path(), host.settings));
  }
  std::string file() const { return read_all(dir.path() / "settings.json"); }
  std::expected<void, std::string> save(Settings s) {
    return save_settings(host, SettingsServices{dir.path(), keys, layout, clock}, std::move(s));
  }

  TempDir dir;
  FakeHost host;
  platform::fake::FakeHotkeys keys;
  // On this layout the key in the US Y position types Z, which the hotkey tests rely on.
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::german();
  ManualClock clock{1000};
};

TEST_F(SaveSettings, SameHotkeyTextNeverTouchesTheRegistration) {
  Settings s = host.settings;
  s.mic = "USB Mikrofon";
  // Snippets are tidied before they are stored: blanks around the cue and the line end after the
  // text go, and the entry with a blank cue is dropped. One snippet is left, as assigned to s
  // below.
  s.snippets = {{"  mfg ", "Grüsse\r\n"}, {" ", "leer"}};
  ASSERT_TRUE(save(s));
  EXPECT_TRUE(keys.calls().empty());
  EXPECT_FALSE(host.tray_label);
  s.snippets = {{"mfg", "Grüsse"}};
  EXPECT_EQ(host.settings, s);
  EXPECT_EQ(host.mic, "USB Mikrofon");
  EXPECT_EQ(load_settings(dir.path()), s);
}

TEST_F(SaveSettings, AChangedKeyIsStoredAsTheLayoutsKeyAndRegistered) {
  Settings s = host.settings;
  s.hotkey = "Ctrl+Alt+KeyY";  // the key in the Y position of a US keyboard, Z on this layout
  ASSERT_TRUE(save(s));
  // The old shortcut is released before the new one is requested; the refusal test depends on the
  // same order.
  EXPECT_EQ(keys.calls(), (std::vector<std::string>{"unregister control+alt+Space",
                                                    "register control+alt+KeyZ"}));
  EXPECT_EQ(host.settings.hotkey, "control+alt+KeyZ");
  EXPECT_EQ(host.hotkey, shortcut("control+alt+KeyZ"));
  EXPECT_EQ(host.tray_label, "Diktieren: Strg+Alt+Z");
  EXPECT_TRUE(host.problem_cleared);
  // The file gets the translated text, not the one that was sent.
  EXPECT_EQ(load_settings(dir.path()).hotkey, "control+alt+KeyZ");
}

TEST_F(SaveSettings, AKeyOutsideTheTableIsStoredAsSent) {
  // Starts from another key, so that asking for the default counts as a change.
  host.settings.hotkey = "F9";
  host.hotkey = shortcut("F9");
  Settings s = host.settings;
  s.hotkey = "Control+Alt+Space";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(keys.calls(),
            (std::vector<std::string>{"unregister F9", "register control+alt+Space"}));
  // Registration uses the normalised spelling, but the file keeps the capital letters as sent.
  EXPECT_EQ(load_settings(dir.path()).hotkey, "Control+Alt+Space");
  EXPECT_EQ(host.tray_label, "Diktieren: Strg+Alt+Leertaste");
}

TEST_F(SaveSettings, ARefusedShortcutWritesNothingAndPutsTheOldOneBack) {
  const std::string before = file();
  const Settings old = host.settings;
  // Marks the shortcut as held by another program, so registering it fails.
  keys.take(shortcut("control+alt+KeyK"));
  Settings s = host.settings;
  s.hotkey = "Control+Alt+K";
  s.mic = "USB";
  auto r = save(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Strg+Alt+K benutzt schon ein anderes Programm. Bitte ein anderes wählen.");
  // The third call is the way back: the old shortcut was already released when the new one was
  // refused.
  EXPECT_EQ(keys.calls(),
            (std::vector<std::string>{"unregister control+alt+Space", "register control+alt+KeyK",
                                      "register control+alt+Space"}));
  EXPECT_EQ(host.hotkey, shortcut("Control+Alt+Space"));
  EXPECT_EQ(host.settings, old);
  // The microphone sent along isn't applied either, since a refusal ends the save before the file
  // and the host are touched.
  EXPECT_FALSE(host.mic);
  EXPECT_FALSE(host.tray_label);
  EXPECT_EQ(file(), before);
}

TEST_F(SaveSettings, AnUnparsableShortcutIsKeptAndRefusedByTheShell) {
  // "Strg" isn't a modifier the parser knows, so the text passes through unchanged and the refusal
  // comes later.
  EXPECT_EQ(canonical_hotkey("Strg+Alt+Y", layout), "Strg+Alt+Y");
  const std::string before = file();
  Settings s = host.settings;
  s.hotkey = "Strg+Alt+Y";
  auto r = save(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Dieses Tastenkürzel kennt Orlenta nicht.");
  // Parsing fails before anything is released, so the old shortcut stays registered without having
  // to be put back.
  EXPECT_TRUE(keys.calls().empty());
  EXPECT_EQ(host.hotkey, shortcut("Control+Alt+Space"));
  EXPECT_EQ(file(), before);
}

TEST_F(SaveSettings, AFailedWriteKeepsTheOldSettingsButTheNewShortcut) {
  const Settings old = host.settings;
  Settings s = host.settings;
  s.hotkey = "Alt+F2";
  s.mic = "USB";
  // The folder doesn't exist, so the write fails after the shortcut has already been switched.
  auto r = save_settings(host, SettingsServices{dir.path() / "gone", keys, layout, clock}, s);
  ASSERT_FALSE(r);
  // A fixed sentence for the user, unlike the system's text that save_settings_file returns.
  EXPECT_EQ(r.error(), "Konnte nicht speichern.");
  EXPECT_EQ(host.settings, old);
  EXPECT_FALSE(host.mic);
  // The switch isn't undone: the new shortcut works on while host.settings still names the old
  // one.
  EXPECT_EQ(host.hotkey, shortcut("Alt+F2"));
}

TEST_F(SaveSettings, AnEmptyLanguageIsWrittenAndComesBackRepaired) {
  Settings s = host.settings;
  s.language = "";
  ASSERT_TRUE(save(s));
  // Saving doesn't repair. The empty text stays in memory and in the file until the next load
  // turns it into "de-CH".
  EXPECT_EQ(host.settings.language, "");
  EXPECT_NE(file().find("\"language\": \"\","), std::string::npos);
  EXPECT_EQ(load_settings(dir.path()).language, "de-CH");
}

}  // namespace
}  // namespace palvorin::store
