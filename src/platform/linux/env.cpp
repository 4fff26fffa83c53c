/*
 * Gives environment lookups as callable objects, over the real process or over a fixed map, and
 * sets the program's own default variables.
 */
#include <cstdlib>
#include <utility>

#include "platform/env.hpp"

namespace palvorin::platform {

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Env fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> set_own_environment() {
  constexpr std::pair<const char*, const char*> kOwn[] = {{"MESA_SHADER_CACHE_DISABLE", "true"},
                                                          {"GTK_OVERLAY_SCROLLING", "0"}};
  std::vector<std::string> set;
  // A value that is already set wins, even an empty one, and the returned list holds just the
  // names this call set itself.
  for (const auto& [name, value] : kOwn)
    if (std::getenv(name) == nullptr && ::setenv(name, value, 0) == 0) set.emplace_back(name);
  return set;
}

}  // namespace palvorin::platform
