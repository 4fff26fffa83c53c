/*
 * Routes std::terminate into `fatal`. The handler rethrows the current exception to read its
 * message; without one, or for a type outside std::exception, a fixed text stands in.
 */
#include "app/crash.hpp"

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

void install_crash_hook(const std::filesystem::path&) { std::set_terminate(on_terminate); }

}  // namespace palvorin::app
