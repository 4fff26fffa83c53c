// The built program in a folder of its own, on the harness's desktop.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::testing {

// A fresh installation: the roaming folder's parent exists, the folder not;
// its own HOME, XDG and runtime folders. The desktop start needs the
// harness's display and session bus.
struct ProgramFolders : ::testing::Test {
  TempDir dir;
  ProgramFolders() {
    std::filesystem::create_directories(roaming());
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  }
  void SetUp() override {
    if (!std::getenv("HARNESS")) GTEST_SKIP() << "needs scripts/harness";
  }
  std::filesystem::path local() const { return dir.path() / "local"; }
  std::filesystem::path roaming() const { return dir.path() / "roaming"; }
  std::filesystem::path runtime() const { return dir.path() / "run"; }
  std::filesystem::path data() const { return local() / "ch.orlenta.ruzazuv"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DISPLAY", std::getenv("DISPLAY")},
            {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
            {"LOCALAPPDATA", local().string()},
            {"APPDATA", roaming().string()},
            {"PALVORIN_API", "http://127.0.0.1:9"},
            {"PALVORIN_UPDATE_FEED", "http://127.0.0.1:9/download/{{target}}.json"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // The program against the service at `api`, with the harness's sound
  // server, once its tray is up and its loop has settled.
  std::unique_ptr<ChildProcess> start_against(const std::string& api) const {
    auto vars = env();
    vars["PALVORIN_API"] = api;
    vars["PULSE_SERVER"] = std::getenv("PULSE_SERVER");
    const std::filesystem::path ready = runtime() / "palvorin" / "icons" / "palvorin-idle.png";
    std::filesystem::remove(ready);  // left by an earlier start
    auto p = std::make_unique<ChildProcess>(PALVORIN_BINARY, std::vector<std::string>{}, vars);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ready); })) << p->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return p;
  }
};

}  // namespace palvorin::testing
