// The team archive's console: sign-in, the archive's state, switching it on,
// pairing codes, joining and the upload of the file mode's recordings, from
// a terminal and without any window.
//
// The console keeps its own installation ("install-cli", shared with the
// file mode) and its own membership ("archive-cli"), so that it never mixes
// with the desktop program's on the same computer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/joining.hpp"
#include "platform/env.hpp"
#include "service/runtime.hpp"

namespace palvorin::archive {

inline constexpr std::string_view kUsageText =
    "palvorin --archiv anmelden <mail> | status | einschalten | code | koppeln <code> | hochladen";
inline constexpr std::string_view kCodePrompt = "Code aus der Mail: ";

// Reads one line of standard input, its line break included; the end of the
// input gives what came before it. The failure is the system's text.
using LineReader = std::function<std::expected<std::string, std::string>()>;

// What one console run works with.
struct ConsoleContext {
  std::vector<std::string> args;  // those after "--archiv"
  ArchiveAccess access;           // with the console's entries
  std::filesystem::path data;     // the data folder
  std::uint64_t now = 0;          // when the sub-command began, in ms
  std::ostream& prompt;           // where the sign-in asks for its code
  LineReader read_line;
};

// Runs the sub-command named by the first argument; its success text, or
// the error text (the usage line for an unknown one).
service::Task<std::expected<std::string, std::string>> archive_cli(ConsoleContext context);

// One line of standard input (descriptor 0). A closed descriptor reads as
// an empty input.
std::expected<std::string, std::string> read_standard_input_line();

// The whole console run: prints the success text to `out` or "archiv: "
// and the error text to `err`, each with a line break; 0 or 1.
int archive_cli_entry(const std::vector<std::string>& args, const platform::Env& env,
                      std::ostream& out, std::ostream& err);

}  // namespace palvorin::archive
