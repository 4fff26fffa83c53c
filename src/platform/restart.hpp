// Starting the program again in the running process, as after an update
// replaced its file: the same process id, the same arguments, the new file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

namespace palvorin::platform {

// The program as it was started.
struct ProgramImage {
  std::filesystem::path executable;  // running_executable() at start
  std::vector<std::string> args;     // as the process got them, its name first
  // The file-creation mask the process was started with, before it made its
  // own files private: programs it starts, and its next run, get it back.
  mode_t user_mask = 022;
  // Variables the process put into its own environment at start: programs
  // it starts, and its next run, get the environment without them.
  std::vector<std::string> own_variables{};
};

// The file this process runs, as the system names it now. Read it once at
// start: once an update replaced the file, the name reads "... (deleted)".
std::expected<std::filesystem::path, std::string> running_executable();

// Runs `image` in place of this process, with the environment as it is now
// less the image's own variables.
// Every descriptor but standard input, output and error is closed on the
// way, and no signal stays blocked. Returns only when that failed, with the
// reason.
std::string exec_program(const ProgramImage& image);

// The restart after an update: `exit_hooks` run first (what the end of the
// program puts right, such as a lowered volume), then `instance` (when there
// is one) gives up the single-instance lock and socket, so that the new run
// takes them, then exec_program. Should that fail, the program has already
// given up its place: one line goes to standard error and the process ends
// with exit code 1; the next start runs the new file.
[[noreturn]] void restart_program(const ProgramImage& image,
                                  const std::function<void()>& exit_hooks, InstanceGuard* instance);

}  // namespace palvorin::platform
