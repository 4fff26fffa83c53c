#include "platform/known_folders.hpp"

#include <sys/stat.h>

#include <array>

namespace palvorin::platform {

namespace {

struct Choice {
  const char* own;
  const char* xdg;
  const char* under_home;
};

constexpr Choice kLocal{"LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"};
constexpr Choice kRoaming{"APPDATA", "XDG_CONFIG_HOME", ".config"};

std::optional<std::string> set_value(const Env& env, const char* name) {
  if (auto v = env(name); v && !v->empty()) return v;
  return std::nullopt;
}

// The XDG base folder a choice falls back to when its own variable is unset.
std::optional<std::filesystem::path> xdg_base(const Env& env, const Choice& c) {
  if (auto v = set_value(env, c.xdg)) return std::filesystem::path(*v);
  if (auto home = set_value(env, "HOME")) return std::filesystem::path(*home) / c.under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> folder_of(const Env& env, const Choice& c) {
  if (auto v = set_value(env, c.own)) return std::filesystem::path(*v);
  return xdg_base(env, c);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data(const Env& env) {
  return folder_of(env, kLocal);
}

std::optional<std::filesystem::path> roaming_app_data(const Env& env) {
  return folder_of(env, kRoaming);
}

void create_base_folders(const Env& env) {
  for (const Choice& c : std::array{kLocal, kRoaming}) {
    if (set_value(env, c.own)) continue;
    const auto base = xdg_base(env, c);
    if (!base) continue;
    std::filesystem::path partial;
    for (const auto& part : *base) {
      partial /= part;
      ::mkdir(partial.c_str(), 0700);  // an existing folder keeps its mode
    }
  }
}

}  // namespace palvorin::platform
