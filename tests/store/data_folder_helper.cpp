// A second program for the data folder tests: it chooses the data folder the
// way the program does at start and writes the chosen path to the file named
// by its first argument. With "slow" as second argument every rename takes a
// few milliseconds, so that two of them starting together overlap.
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/fake/scripted_file_ops.hpp"
#include "store/data_folder.hpp"

int main(int argc, char** argv) {
  using namespace palvorin;
  if (argc < 2) return 2;
  std::ofstream out(argv[1], std::ios::binary);
  if (argc > 2 && std::string_view(argv[2]) == "slow") {
    platform::ScriptedFileOps ops;
    ops.on_rename = [](const auto&, const auto&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 0;
    };
    out << store::init_data_folder(platform::process_env(), ops).string() << "\n";
  } else {
    out << store::data_dir().string() << "\n" << store::recordings_dir().string() << "\n";
  }
  return out.good() ? 0 : 1;
}
