#include "app/crash.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace palvorin::app {

namespace {

void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  fatal(what);
}

}  // namespace

void fatal(std::string_view message) {
  std::string line = "palvorin: fatal: ";
  line.append(message);
  line.push_back('\n');
  // write(2) directly: no allocation inside stdio, safe whatever state it is in.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kCrashExitCode);
}

void install_crash_hook(const std::filesystem::path&) { std::set_terminate(on_terminate); }

}  // namespace palvorin::app
