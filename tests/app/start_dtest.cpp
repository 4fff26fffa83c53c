// The built program started as a process with its own folders.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "app/program_fixture.hpp"
#include "app/tray_bus.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::read_all;

// settings.json of a first start: every default, in the file's order.
constexpr char kDefaultSettingsFile[] =
    "{\n"
    "  \"hotkey\": \"Control+Alt+Space\",\n"
    "  \"language\": \"de-CH\",\n"
    "  \"smooth\": true,\n"
    "  \"tone\": \"auto\",\n"
    "  \"fixups\": \"\",\n"
    "  \"ignoredWords\": [],\n"
    "  \"history\": true,\n"
    "  \"sounds\": true,\n"
    "  \"duckMusic\": true,\n"
    "  \"mic\": \"\",\n"
    "  \"archiveDays\": 0,\n"
    "  \"swiss\": true,\n"
    "  \"detectMeetings\": true,\n"
    "  \"domains\": [],\n"
    "  \"meetingTemplate\": \"\",\n"
    "  \"snippets\": []\n"
    "}";

struct Start : testing::ProgramFolders {
  // Starts the program, waits until `ready` holds, stops it with SIGTERM and
  // gives its exit code.
  template <class F>
  std::optional<int> run_desktop(F ready, const std::vector<std::string>& args = {}) {
    ChildProcess p(PALVORIN_BINARY, args, env());
    EXPECT_TRUE(eventually(ready)) << p.err();
    p.signal(SIGTERM);
    auto code = p.wait(10s);
    EXPECT_EQ(p.err(), "");
    return code;
  }
};

TEST_F(Start, FirstStartWritesDefaultsAndStopsCleanly) {
  const auto settings = data() / "settings.json";
  const auto seen = data() / "seen-version.txt";
  EXPECT_EQ(run_desktop([&] { return fs::exists(seen); }), 0);
  EXPECT_EQ(read_all(settings), kDefaultSettingsFile);
  EXPECT_EQ(read_all(seen), "1.3.10");

  // A second start writes neither file.
  const auto settings_time = fs::last_write_time(settings);
  const auto seen_time = fs::last_write_time(seen);
  // Stopped once its set-up wrote the tray's pictures.
  const auto icon = runtime() / "palvorin" / "icons" / "palvorin-idle.png";
  fs::remove(icon);
  EXPECT_EQ(run_desktop([&] { return fs::exists(icon); }), 0);
  EXPECT_EQ(fs::last_write_time(settings), settings_time);
  EXPECT_EQ(fs::last_write_time(seen), seen_time);
}

// SIGTERM ends the program without waiting for its start-up: once the data
// folder is written while the windows are still being made, and when it is
// idle in its loop; the start after a stop in the start-up comes up. The
// bound is loose, for a loaded machine: only a stop that waits fails it.
TEST_F(Start, SigtermEndsTheProgramWithinTwoSecondsInItsStartUpAndWhenIdle) {
  const auto seen = data() / "seen-version.txt";
  struct Case {
    const char* when;
    std::function<bool(int pid)> ready;
  };
  const Case cases[] = {{"in the start-up", [&](int) { return fs::exists(seen); }},
                        {"when idle", [](int pid) {
                           const std::string bus = testing::bus_name(pid);
                           return !bus.empty() && !testing::menu_labels(bus).empty();
                         }}};
  for (const auto& c : cases) {
    ChildProcess p(PALVORIN_BINARY, {}, env());
    ASSERT_TRUE(eventually([&] { return c.ready(p.pid()); }, 30s)) << c.when << p.err();
    const auto asked = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0) << c.when;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << c.when;
    EXPECT_EQ(p.err(), "") << c.when;
  }
}

TEST_F(Start, RoamingFolderMovesIntoTheLocalFolder) {
  fs::create_directories(roaming() / "ch.orlenta.ruzazuv" / "recordings" / "r1");
  testing::write_all(roaming() / "ch.orlenta.ruzazuv" / "history.json", "[]");
  testing::write_all(roaming() / "ch.orlenta.ruzazuv" / "recordings" / "r1" / "meta.json", "{}");
  EXPECT_EQ(run_desktop([&] { return fs::exists(data() / "seen-version.txt"); }), 0);
  EXPECT_EQ(read_all(data() / "history.json"), "[]");
  EXPECT_EQ(read_all(data() / "recordings" / "r1" / "meta.json"), "{}");
}

TEST_F(Start, ArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // the start of what the mode writes; nullptr: the desktop starts
    int code;
  };
  // The archive console wins over the file mode and answers a missing sub-command with its usage.
  constexpr auto usage =
      "archiv: palvorin --archiv anmelden <mail> | status | einschalten | code | koppeln <code> | hochladen\n";
  const Case cases[] = {
      {{"--datei", "a.wav", "--archiv"}, usage, 1},
      {{"--archiv"}, usage, 1},
      {{"--datei"}, "datei: ", 2},  // the file mode with an empty path
      {{"--meeting", "--datei", "x.wav"}, "datei: ", 2},
      {{"--Datei", "x.wav"}, nullptr, 0},
      {{"--datei=x.wav"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(local());
    if (!c.message) {
      EXPECT_EQ(run_desktop([&] { return fs::exists(data() / "seen-version.txt"); }, c.args), 0);
      continue;
    }
    ChildProcess p(PALVORIN_BINARY, c.args, env());
    EXPECT_EQ(p.wait(10s), c.code) << c.message;
    EXPECT_TRUE(p.err().starts_with(c.message)) << p.err();
    EXPECT_FALSE(fs::exists(data() / "settings.json")) << "a window-less mode wrote settings";
  }
}

}  // namespace
}  // namespace palvorin
