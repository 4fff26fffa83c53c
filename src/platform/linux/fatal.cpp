#include "platform/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace palvorin::platform {

void fatal(std::string_view message) {
  std::string line = "palvorin: fatal: ";
  line.append(message);
  line.push_back('\n');
  // write(2) directly: no allocation inside stdio, safe whatever state it is in.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kCrashExitCode);
}

}  // namespace palvorin::platform
