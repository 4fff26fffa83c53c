// The tray program on the harness's desktop: windows, tray menu over D-Bus,
// the second start, the shortcut problem at start and start at login, the
// pages read through the accessibility bus.
#include <csignal>

#include <gtest/gtest.h>

#include "app/accessible_page.hpp"
#include "app/program_fixture.hpp"
#include "app/tray_bus.hpp"
#include "fakes/fake_service.hpp"
#include "platform/hotkeys.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Accessible;
using testing::accessible_elements;
using testing::bus_name;
using testing::ChildProcess;
using testing::click_menu_item;
using testing::eventually;
using testing::find_accessible;
using testing::menu_layout;
using testing::output_of;

// Starts the built program in the fixture's own folders and tells from a file on disk when it is
// up. The folders last for the whole test, so several starts within one test see what the earlier
// ones left, while the ready mark is cleared before each start.
struct Desktop : testing::ProgramFolders {
  fs::path ready_mark() const { return runtime() / "palvorin" / "icons" / "palvorin-idle.png"; }
  std::unique_ptr<ChildProcess> start() {
    // A mark left by an earlier run would make ready() succeed before the new process has done
    // anything. For that reason ready() belongs to the latest start().
    fs::remove(ready_mark());
    return std::make_unique<ChildProcess>(PALVORIN_BINARY, std::vector<std::string>{}, env());
  }

  // A start that is not the first: settings.json exists.
  void installed() {
    // Has to run before start(), since the program looks for the file while it comes up. An empty
    // JSON object is enough; the tests that call this then expect no main window unless something
    // else opens it.
    fs::create_directories(data());
    testing::write_all(data() / "settings.json", "{}");
  }

  // Ready once the tray's pictures are written (the set-up's step after the
  // windows) and a moment for the loop to settle.
  bool ready() {
    const bool ok = eventually([&] { return fs::exists(ready_mark()); });
    std::this_thread::sleep_for(700ms);
    return ok;
  }

  // Gives the window id as xdotool prints it, or an empty string while no visible window has
  // exactly this title. The anchors keep out longer titles such as that of the recording bar.
  static std::string visible_main() {
    return output_of("xdotool search --onlyvisible --name '^Orlenta$' 2>/dev/null");
  }
};

TEST_F(Desktop, TrayMenuIsExportedAndSettingsOpensTheMainWindow) {
  installed();
  auto p = start();
  ASSERT_TRUE(ready()) << p->err();
  EXPECT_EQ(visible_main(), "");
  const std::string name = bus_name(p->pid());
  ASSERT_NE(name, "");
  const auto rows = menu_layout(name);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Diktieren: Strg+Alt+Leertaste", "-", "Meeting aufnehmen",
                                              "Aufnahme-Hinweis kopieren", "Meetings \u2026", "-",
                                              "Einstellungen \u2026", "Verlauf \u2026", "-",
                                              "Nach Updates suchen \u2026", "Orlenta beenden"}));
  // Stops the test here if the menu is shorter, because the checks below index into it. Separators
  // count as rows: with them at 1, 5 and 8, the settings entry is row 6 and quit is row 10.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[6].enabled);

  click_menu_item(name, rows[6].id);
  EXPECT_TRUE(eventually([&] { return !visible_main().empty(); }));

  // Quit ends the program with 0.
  click_menu_item(name, rows[10].id);
  EXPECT_EQ(p->wait(10s), 0);
}

// Three runs share one data folder. installed() is left out on purpose: the first run itself must
// leave behind what makes the second a later start.
TEST_F(Desktop, FirstStartShowsMainLaterStartsOnlyTheTrayTheMarkerOnce) {
  {
    auto p = start();
    ASSERT_TRUE(ready()) << p->err();
    // The window may be mapped a little after the tray's pictures.
    std::string window;
    // The assignment inside the condition keeps the id of the window that was found, which the
    // geometry query needs.
    ASSERT_TRUE(eventually([&] { return !(window = visible_main()).empty(); }));
    const std::string geometry = output_of("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 760x"), std::string::npos) << geometry;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
  }
  {
    auto p = start();
    ASSERT_TRUE(ready());
    EXPECT_EQ(visible_main(), "");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
  }
  // Written between two runs, so the third start finds it. That start must show the window
  // although it is not the first, and remove the file so that the window does not come up again
  // next time.
  testing::write_all(data() / "reopen-window", "");
  {
    auto p = start();
    ASSERT_TRUE(ready());
    EXPECT_NE(visible_main(), "");
    EXPECT_FALSE(fs::exists(data() / "reopen-window"));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
  }
}

TEST_F(Desktop, StartAsksForTheAccountsFeaturesOnceAndKeepsTheTeamsSnippets) {
  fakes::FakeService service;
  service.script("POST", "/v1/install",
                 {fakes::Reply::json(200, R"({"installId":"i","token":"t"})")});
  service.script(
      "GET", "/v1/me",
      {fakes::Reply::json(
          200, R"({"teamSnippets":[{"cue":"mfg","text":"Mit freundlichen Grüssen"}]})")});
  installed();
  auto environment = env();
  // Set before the process is created, as the child gets its environment at its start. The service
  // must already be listening, since its address goes in here.
  environment["PALVORIN_API"] = service.base_url();
  ChildProcess p(PALVORIN_BINARY, {}, environment);
  ASSERT_TRUE(ready()) << p.err();
  EXPECT_TRUE(eventually([&] { return fs::exists(data() / "team-snippets.json"); })) << p.err();
  // The file shows that the answer has arrived; the extra second gives a wrong repeat of the
  // request time to be counted.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service.count("GET", "/v1/me"), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST_F(Desktop, SecondStartHandsOverAndLeavesTheLoweredVolumeAlone) {
  installed();
  auto first = start();
  ASSERT_TRUE(ready()) << first->err();
  EXPECT_EQ(visible_main(), "");
  const std::string ducked = R"({"device":"harness_out","original":0.8,"set":0.2})";
  // Placed after the first instance is up, so its own start cannot have dealt with the file. If
  // the second start treated it as left over from a dead run, the comparison at the end would show
  // the change.
  testing::write_all(data() / "volume.json", ducked);

  auto second = start();
  // The second process must end by itself with 0 while the first goes on running. ready() is not
  // asked here, because start() has removed the mark and the second run is not meant to get as far
  // as writing it.
  EXPECT_EQ(second->wait(10s), 0) << second->err();
  const std::string window = visible_main();
  ASSERT_NE(window, "");
  EXPECT_TRUE(eventually([&] { return output_of("xdotool getactivewindow") == window; }));
  EXPECT_EQ(testing::read_all(data() / "volume.json"), ducked);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
}

TEST_F(Desktop, KilledFirstInstanceDoesNotBlockTheNextStart) {
  installed();
  auto first = start();
  ASSERT_TRUE(ready());
  // SIGKILL cannot be caught, so the program gets no chance to tidy up. Whatever it leaves on disk
  // must not make the next start believe that an instance is still running.
  first->signal(SIGKILL);
  first->wait(10s);

  auto next = start();
  ASSERT_TRUE(ready()) << next->err();
  EXPECT_NE(bus_name(next->pid()), "");
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(10s), 0);
}

TEST_F(Desktop, TakenShortcutOpensMainOnTheSettingsWithTheProblem) {
  installed();
  // The test process itself takes the shortcut and must do so before the program starts. It holds
  // it until the end, so the program's own registration fails.
  auto other = platform::open_desktop_hotkeys();
  const auto chord = platform::parse_shortcut("Control+Alt+Space");
  ASSERT_TRUE(chord);
  ASSERT_TRUE(other->register_shortcut(*chord));

  auto p = start();
  ASSERT_TRUE(ready()) << p->err();
  // installed() rules out the first start as the reason for the window, which leaves the shortcut
  // problem.
  EXPECT_NE(visible_main(), "");
  const std::string problem = "Strg+Alt+Leertaste benutzt schon ein anderes Programm. Bitte ein anderes wählen.";
  std::vector<Accessible> page;
  // The page writes the problem and the hint together; the accessibility
  // tree may show one before the other.
  EXPECT_TRUE(eventually(
      [&] {
        // Reads the tree afresh on each try and keeps the last reading, so the checks after the
        // wait look at the same page that satisfied it.
        page = accessible_elements(p->pid());
        bool shown = false;
        for (const auto& a : page)
          if (a.name == problem || a.text == problem) shown = true;
        return shown && find_accessible(page, "paragraph", "Wähl unten ein neues Tastenkürzel.");
      },
      20s));
  const auto tab = find_accessible(page, "page tab", "Einstellungen");
  ASSERT_TRUE(tab);
  EXPECT_TRUE(tab->selected);
  EXPECT_TRUE(find_accessible(page, "paragraph", "Wähl unten ein neues Tastenkürzel."));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  (void)other->unregister_shortcut(*chord);
}

TEST_F(Desktop, StartAtLoginFollowsTheSwitchInTheEntryFileAndTheState) {
  installed();
  const fs::path entry = dir.path() / "config" / "autostart" / "Orlenta.desktop";
  // The switch as the main window shows it once its page has the state.
  auto switch_of = [](int pid) {
    std::optional<Accessible> found;
    // The result of the wait can be ignored: on a timeout the optional stays empty, and the
    // callers assert on it.
    eventually(
        [&] {
          found = find_accessible(accessible_elements(pid), "check box", "Beim Anmelden starten");
          return found.has_value();
        },
        20s);
    return found;
  };
  // Uses the hand-over of a second start to bring up the window of the running instance, whose
  // page switch_of() then reads. The second process has ended by the time this returns.
  auto open_main = [&] {
    auto second = start();
    EXPECT_EQ(second->wait(10s), 0) << second->err();
  };

  // The first run turns start at login on once.
  auto p = start();
  ASSERT_TRUE(ready()) << p->err();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(testing::read_all(entry).find("Exec=\"" PALVORIN_BINARY "\""), std::string::npos)
      << testing::read_all(entry);
  open_main();
  auto on = switch_of(p->pid());
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->checked);

  // Off through the page: the entry goes; the next run keeps it off and its
  // state says so.
  ASSERT_TRUE(on->press());
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);

  p = start();
  ASSERT_TRUE(ready()) << p->err();
  // The missing entry alone must not count as a first run, or the program would switch start at
  // login on again against the user's choice.
  EXPECT_FALSE(fs::exists(entry));
  open_main();
  auto off = switch_of(p->pid());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->checked);
  ASSERT_TRUE(off->press());
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));
  // The element pressed above still holds the state read before the press, so the page is searched
  // again until the box shows as checked.
  EXPECT_TRUE(eventually([&] {
    auto now = find_accessible(accessible_elements(p->pid()), "check box", "Beim Anmelden starten");
    return now && now->checked;
  }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

}  // namespace
}  // namespace palvorin
