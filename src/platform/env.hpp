// Reading the process environment through a seam, so that tests give the
// variables they need without touching the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::platform {

// The value of an environment variable, or nothing when it is unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
Env process_env();

// A fixed set of variables (tests).
Env fixed_env(std::map<std::string, std::string, std::less<>> vars);

}  // namespace palvorin::platform
