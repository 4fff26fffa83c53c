// A second program for the ducking tests: it lowers the default output with
// volume.json in the folder named by its argument, then dies by SIGKILL
// before it could put the volume back, as a crashed run would.
#include <signal.h>
#include <unistd.h>

#include "audio/ducking.hpp"

int main(int argc, char** argv) {
  using namespace palvorin;
  if (argc < 2) return 2;
  audio::DuckingState state;
  state.path = std::filesystem::path(argv[1]) / "volume.json";
  audio::duck_output_volume(state, *platform::system_output_volume());
  if (!state.ducked) return 1;
  ::kill(::getpid(), SIGKILL);
  return 3;
}
