// What a start of the program is asked to do, read from its arguments.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palvorin::app {

// True when any argument, the program's own path included, is exactly `flag`.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// The console of a team archive, with the arguments after "--archiv".
struct ArchiveConsole {
  std::vector<std::string> args;
};

// The transcription of one audio file.
struct FileMode {
  std::string path;  // empty when "--datei" was the last argument
  bool meeting = false;
  bool paste = false;
};

struct Desktop {};

using Launch = std::variant<ArchiveConsole, FileMode, Desktop>;

// "--archiv" wins wherever it stands; otherwise the first "--datei" takes the
// argument right after it, whatever that is; flags match case and whole
// argument only.
Launch decide_launch(const std::vector<std::string>& args);

}  // namespace palvorin::app
