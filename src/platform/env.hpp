// Reading the process environment through a seam, so that tests give the
// variables they need without touching the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::platform {

// The value of an environment variable, or nothing when it is unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
Env process_env();

// A fixed set of variables (tests).
Env fixed_env(std::map<std::string, std::string, std::less<>> vars);

// What this program sets for the toolkit and the web engine through its
// environment, each unless the user's environment says otherwise:
// - Mesa's shader disk cache is off. The web engine draws with GL in this
//   process too, and the cache gives that a thread of the lowest priority,
//   which the end of the process has to wait for: on a busy computer for
//   seconds. It saves no more than compiling a few small shaders at start.
// - Scroll bars are not overlaid. An overlaid bar shows when a page that
//   can scroll is first drawn and fades over seconds, every frame drawn at
//   the screen's rate; the shared memory those frames pass through stays
//   with the process, and a window's start costs seconds of drawing.
// Call before any thread starts. Gives the names of the variables set here,
// so that the programs this one starts do not inherit them.
std::vector<std::string> set_own_environment();

}  // namespace palvorin::platform
