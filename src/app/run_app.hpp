// The body of the process entry: choose the mode of the run, then start the
// desktop application.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "core/core.hpp"
#include "platform/env.hpp"
#include "platform/output_volume.hpp"

namespace palvorin::app {

// What the shell of the desktop application receives once start-up is done.
// It owns the main thread until the program ends and gives the exit code.
using ShellRun = std::function<int(StartedApp& started)>;

// The claim of the one running desktop application, made before anything of
// the data folder or the output volume is touched: a start that hands over
// ends there with 0.
struct InstanceStart {
  std::filesystem::path folder;
  platform::InstanceClaim claim;
};
using InstanceClaimer = std::function<std::expected<InstanceStart, std::string>(
    const std::vector<std::string>& args, const platform::Env& env)>;

// The two window-less modes and the desktop shell, as start-up reaches them.
struct Entries {
  std::function<int(const std::vector<std::string>& args)> archive_console;
  std::function<int(const std::string& path, bool meeting, bool paste)> file_mode;
  InstanceClaimer claim_instance;
  ShellRun shell;
};

// The entries this build has.
Entries built_in_entries();

// Runs the program for the given arguments (the program's path first) and
// gives the process exit code.
int run_app(const std::vector<std::string>& args, const platform::Env& env, const Entries& entries,
            std::shared_ptr<platform::OutputVolume> output);

}  // namespace palvorin::app
