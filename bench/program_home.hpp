// The environment the benches start the built program in: a home of its
// own under `home`, the harness's display, session bus and sound server,
// and the stand-in service at `api`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace bench {

inline std::map<std::string, std::string> program_env(const std::filesystem::path& home,
                                                      const std::string& api) {
  std::map<std::string, std::string> env;
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"})
    if (const char* v = std::getenv(name)) env[name] = v;
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  env["LOCALAPPDATA"] = (home / "local").string();
  env["APPDATA"] = (home / "roaming").string();
  env["PALVORIN_API"] = api;
  env["PATH"] = "/usr/bin:/bin";
  return env;
}

// Makes the folders of a program home below `home` with `settings` as its
// settings.json; gives the data folder. A roaming folder exists as well, so
// that the program finds nothing to move from it and keeps to the local
// data folder the bench watches.
inline std::filesystem::path make_program_home(const std::filesystem::path& home,
                                               const std::string& settings) {
  namespace fs = std::filesystem;
  const fs::path data = home / "local" / "ch.orlenta.ruzazuv";
  fs::create_directories(data);
  fs::create_directories(home / "roaming");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(data / "settings.json") << settings;
  return data;
}

}  // namespace bench
