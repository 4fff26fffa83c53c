/*
 * Picks the launch mode by exact matches over the argument list; the archive console is tested
 * first, and the desktop is the fallback.
 */
#include "app/launch.hpp"

#include <algorithm>

namespace palvorin::app {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

Launch decide_launch(const std::vector<std::string>& args) {
  if (auto it = std::find(args.begin(), args.end(), "--archiv"); it != args.end())
    return ArchiveConsole{{it + 1, args.end()}};
  if (auto it = std::find(args.begin(), args.end(), "--datei"); it != args.end()) {
    FileMode mode;
    // The value is not checked: `--datei --meeting` gives the path "--meeting" and sets `meeting`
    // as well.
    if (it + 1 != args.end()) mode.path = *(it + 1);
    mode.meeting = has_flag(args, "--meeting");
    mode.paste = has_flag(args, "--einfuegen");
    return mode;
  }
  return Desktop{};
}

}  // namespace palvorin::app
