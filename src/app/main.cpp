/*
 * Copies the command line, program name included, into strings and returns run_app's result as the
 * exit status.
 */
#include <string>
#include <vector>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return palvorin::app::run_app(args, palvorin::platform::process_env(),
                                palvorin::app::built_in_entries(),
                                palvorin::platform::system_output_volume());
}
