// Ducking on the harness's sound server, checked with pactl.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ducking.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same name goes into the pactl commands and is expected back as state.ducked->device, so the
// default output has to resolve to exactly this sink.
constexpr char kSink[] = "harness_out";

// Gives back what the command wrote to its standard output. A pipe that cannot be opened and a
// command that fails without output both give an empty string, since the exit status is dropped;
// sink_volumes() then finds no channels and the size check in expect_near() fails.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The sink's raw channel volumes as pactl shows them (65536 is 100 %).
std::vector<long> sink_volumes() {
  const std::string text = command_output(std::string("pactl get-sink-volume ") + kSink);
  std::vector<long> values;
  // Takes the raw number in front of "/ 50%". In "32768 /  50% / -18.06 dB" just 32768 fits: 50 is
  // followed by a percent sign, not by a blank and a slash.
  static const std::regex raw(R"((\d+) /\s+\d+%)");
  for (std::sregex_iterator it(text.begin(), text.end(), raw), end; it != end; ++it)
    values.push_back(std::stol((*it)[1]));
  return values;
}

// A failed assertion here leaves this helper, not the test that called it.
void set_sink_volumes(long left, long right) {
  ASSERT_EQ(::system(("pactl set-sink-volume " + std::string(kSink) + " " + std::to_string(left) +
                      " " + std::to_string(right))
                         .c_str()),
            0);
}

// The sizes are compared first because the loop uses got's index on want. One raw step of
// tolerance covers rounding: 30 % of 45875 is 13762.5, which may end as 13762 or 13763.
void expect_near(const std::vector<long>& got, const std::vector<long>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1) << "channel " << i;
}

// The sink is shared with the other desktop tests, which measure what they
// play on it: each test leaves it at full volume.
struct SoundServer : ::testing::Test {
  void SetUp() override {
    // Skipping here leaves out the test body but TearDown() still runs, hence the same check
    // there.
    if (!::getenv("HARNESS")) GTEST_SKIP() << "runs inside scripts/harness";
  }
  void TearDown() override {
    if (::getenv("HARNESS")) set_sink_volumes(65536, 65536);
  }
};

TEST_F(SoundServer, DuckingLowersTheDefaultSinkKeepingItsBalanceAndRestores) {
  struct Case {
    long left, right;  // before
    long ducked_left, ducked_right;
  } const cases[] = {
      {32768, 16384, 9830, 4915},    // 50 % / 25 % → 15 % / 7.5 %
      {98304, 98304, 29491, 29491},  // 150 %: amplified, and back to it
  };
  auto out = platform::system_output_volume();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    testing::TempDir dir;
    set_sink_volumes(c.left, c.right);
    audio::DuckingState state;
    state.path = dir.path() / "volume.json";
    audio::duck_output_volume(state, *out);
    expect_near(sink_volumes(), {c.ducked_left, c.ducked_right});
    // Stops before the empty optional would be dereferenced below.
    ASSERT_TRUE(state.ducked);
    EXPECT_EQ(state.ducked->device, kSink);
    EXPECT_FLOAT_EQ(state.ducked->original, c.left / 65536.0f);
    EXPECT_NEAR(state.ducked->set, c.ducked_left / 65536.0f, 1e-4);
    // The file must hold the same record as the state in memory, because after a crash it is all
    // the next start has to restore from.
    EXPECT_EQ(testing::read_all(*state.path), records::to_json(*state.ducked));

    audio::restore_output_volume(state, *out);
    expect_near(sink_volumes(), {c.left, c.right});
    EXPECT_FALSE(fs::exists(*state.path));
  }
}

TEST_F(SoundServer, AProgramKilledWhileDuckedIsRepairedAtTheNextStart) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "local" / "ch.orlenta.ruzazuv";
  fs::create_directories(data);
  fs::create_directories(dir.path() / "roaming");
  set_sink_volumes(45875, 45875);  // 70 %

  // A run that lowers the volume and dies before it can put it back.
  testing::ChildProcess ducker(DUCK_HELPER, {data.string()},
                               {{"PULSE_SERVER", ::getenv("PULSE_SERVER")}});
  // The helper's own exit codes 1 to 3 mean it did not get as far as being killed. 137 shows it
  // died by the signal, which lets no destructor or handler run, so the lowered volume and the
  // file both stay.
  ASSERT_EQ(ducker.wait(10s), 128 + SIGKILL) << ducker.err();
  expect_near(sink_volumes(), {13763, 13763});
  ASSERT_TRUE(fs::exists(data / "volume.json"));

  fs::create_directories(dir.path() / "run");
  // The XDG rules ask for a runtime folder that its owner alone can enter.
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  testing::ChildProcess program(
      PALVORIN_BINARY, {},
      {{"HOME", (dir.path() / "home").string()},
       {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
       {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
       {"DISPLAY", ::getenv("DISPLAY")},
       {"DBUS_SESSION_BUS_ADDRESS", ::getenv("DBUS_SESSION_BUS_ADDRESS")},
       {"LOCALAPPDATA", (dir.path() / "local").string()},
       {"APPDATA", (dir.path() / "roaming").string()},
       {"PALVORIN_API", "http://127.0.0.1:9"},
       {"PALVORIN_UPDATE_FEED", "http://127.0.0.1:9/download/{{target}}.json"},
       {"PULSE_SERVER", ::getenv("PULSE_SERVER")},
       {"PATH", "/usr/bin:/bin"}});
  // The volume is read just once after the file has gone, so the program has to set the volume
  // before it deletes the file.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(data / "volume.json"); }))
      << program.err();
  expect_near(sink_volumes(), {45875, 45875});
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
}

}  // namespace
}  // namespace palvorin
