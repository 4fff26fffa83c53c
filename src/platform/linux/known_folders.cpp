#include "platform/known_folders.hpp"

namespace palvorin::platform {

namespace {

std::optional<std::filesystem::path> first_set(const Env& env, const char* own, const char* xdg,
                                               const char* under_home) {
  for (const char* name : {own, xdg}) {
    if (auto v = env(name); v && !v->empty()) return std::filesystem::path(*v);
  }
  if (auto home = env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data(const Env& env) {
  return first_set(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_app_data(const Env& env) {
  return first_set(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
}

}  // namespace palvorin::platform
