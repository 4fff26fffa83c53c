/*
 * Finds the per-user data, configuration and download folders from environment variables read
 * through the passed-in lookup. For the first two, a variable of their own wins, then the XDG
 * variable, then a fixed folder below HOME; with none of them set there is no result. The download
 * folder instead comes from the user-dirs.dirs file in the XDG configuration folder.
 */
#include "platform/known_folders.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

namespace palvorin::platform {

namespace {

struct Choice {
  const char* own;
  const char* xdg;
  const char* under_home;
};

constexpr Choice kLocal{"LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"};
constexpr Choice kRoaming{"APPDATA", "XDG_CONFIG_HOME", ".config"};

// An empty variable counts as unset, so the lookup moves on to the next source.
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
    // A folder named by its own variable is not created here; only the XDG fallback is.
    if (set_value(env, c.own)) continue;
    const auto base = xdg_base(env, c);
    if (!base) continue;
    std::filesystem::path partial;
    // Creates each level in turn, since mkdir makes only one: /home/u/.config is tried as /,
    // /home, /home/u and /home/u/.config. Results are ignored, so callers can't learn of a failure
    // here.
    for (const auto& part : *base) {
      partial /= part;
      ::mkdir(partial.c_str(), 0700);  // an existing folder keeps its mode
    }
  }
}

}  // namespace palvorin::platform

namespace palvorin::platform {

namespace {

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a quoted path,
// absolute or starting with "$HOME/"; anything else is none.
std::optional<std::filesystem::path> configured_downloads(const std::string& text,
                                                          const std::string& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // Six is the length of "$HOME/": with home /home/u, the value $HOME/Files becomes
    // /home/u/Files. The first line that matches the key decides, even when its value is unusable.
    if (value.starts_with("$HOME/")) return std::filesystem::path(home) / value.substr(6);
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> downloads_folder(const Env& env) {
  const auto home = set_value(env, "HOME");
  if (!home) return std::nullopt;
  std::optional<std::filesystem::path> folder;
  // Asks xdg_base() directly, so APPDATA does not change where the file is looked for. A missing
  // file reads as empty text and leads to the default below.
  if (const auto config = xdg_base(env, kRoaming)) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::stringstream text;
    text << in.rdbuf();
    folder = configured_downloads(text.str(), *home);
  }
  if (!folder) folder = std::filesystem::path(*home) / "Downloads";
  std::error_code ec;
  // A configured folder that doesn't exist gives no result rather than falling back to Downloads.
  if (!std::filesystem::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace palvorin::platform
