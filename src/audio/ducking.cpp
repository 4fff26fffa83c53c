#include "audio/ducking.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace palvorin::audio {

namespace {

// Runs `work` on its own thread and waits for it: the device calls may block
// or need a thread of their own, never the caller's.
template <class F>
auto on_volume_thread(F work) {
  decltype(work()) result{};
  std::thread t([&] { result = work(); });
  t.join();
  return result;
}

}  // namespace

std::optional<float> read_volume_scoped(platform::OutputVolume& out, const std::string& device) {
  return on_volume_thread([&] { return out.read_level(device); });
}

bool set_volume_scoped(platform::OutputVolume& out, const std::string& device, float level) {
  return on_volume_thread([&] { return out.set_level(device, level); });
}

void restore_leftover_volume(DuckingState& state, platform::OutputVolume& out,
                             const std::filesystem::path& data_folder) {
  const auto path = data_folder / "volume.json";
  {
    std::lock_guard lock(state.lock);
    state.path = path;
  }
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    if (auto ducked = records::from_json_text<records::Ducked>(text.str())) {
      const auto level = read_volume_scoped(out, ducked->device);
      if (level && std::fabs(*level - ducked->set) <= 0.04f)
        set_volume_scoped(out, ducked->device, ducked->original);
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace palvorin::audio
