// The environment the benches start the built program in: a home of its
// own under `home`, the harness's display, session bus and sound server,
// and the stand-in service at `api`.
#pragma once

#include <cstdlib>
#include <filesystem>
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

}  // namespace bench
