// The built program in a folder of its own, on the harness's desktop.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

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
};

}  // namespace palvorin::testing
