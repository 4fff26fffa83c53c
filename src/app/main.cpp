#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  // What the program writes (dictated text, recordings, settings) is the
  // user's alone: every folder it makes is 0700 and every file 0600.
  ::umask(077);
  const std::vector<std::string> args(argv, argv + argc);
  return palvorin::app::run_app(args, palvorin::platform::process_env(),
                                palvorin::app::built_in_entries(),
                                palvorin::platform::system_output_volume());
}
