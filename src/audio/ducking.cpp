#include "audio/ducking.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fatal.hpp"

namespace palvorin::audio {

namespace fs = std::filesystem;

namespace {

// Runs `work` on its own thread and waits for it: the device calls may block
// or need a thread of their own, never the caller's. A thread that cannot be
// started is a broken contract.
template <class F>
auto on_volume_thread(F work) {
  decltype(work()) result{};
  std::thread t;
  try {
    t = std::thread([&] { result = work(); });
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  t.join();
  return result;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool near(float level, float set) {
  return std::fabs(level - set) <= kRestoreTolerance;
}

// Puts `original` back when the device still stands near `set`.
void put_back(platform::OutputVolume& out, const records::Ducked& d) {
  const auto level = read_volume_scoped(out, d.device);
  if (level && near(*level, d.set)) (void)set_volume_scoped(out, d.device, d.original);
}

}  // namespace

std::optional<float> read_volume_scoped(platform::OutputVolume& out, const std::string& device) {
  return on_volume_thread([&] { return out.read_level(device); });
}

bool set_volume_scoped(platform::OutputVolume& out, const std::string& device, float level) {
  return on_volume_thread([&] { return out.set_level(device, level); });
}

bool save_ducked_state(const std::optional<fs::path>& path, const records::Ducked& ducked) {
  if (!path) return true;
  const std::string text = records::to_json(ducked);
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return !file.fail();
}

void duck_output_volume(DuckingState& state, platform::OutputVolume& out) {
  std::lock_guard lock(state.lock);
  if (state.ducked) return;
  const auto found = on_volume_thread([&] { return out.default_output_level(); });
  if (!found) return;
  const auto& [device, level] = *found;
  if (level <= kDuckFloor) return;
  const float target = kDuckFactor * level;
  records::Ducked ducked{device, level, target};
  if (!save_ducked_state(state.path, ducked)) return;
  if (!set_volume_scoped(out, device, target)) {
    if (state.path) remove_quietly(*state.path);
    return;
  }
  // The device may settle on a level of its own (its steps are coarser than
  // a float); the restore compares with what it really shows.
  if (const auto now = read_volume_scoped(out, device);
      now && *now != target && std::fabs(*now - level) > std::fabs(*now - target)) {
    ducked.set = *now;
    (void)save_ducked_state(state.path, ducked);
  }
  state.ducked = std::move(ducked);
}

void restore_output_volume(DuckingState& state, platform::OutputVolume& out) {
  std::lock_guard lock(state.lock);
  auto ducked = std::exchange(state.ducked, std::nullopt);
  if (!ducked) return;
  put_back(out, *ducked);
  if (state.path) remove_quietly(*state.path);
}

void restore_leftover_volume(DuckingState& state, platform::OutputVolume& out,
                             const fs::path& data_folder) {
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
    if (auto ducked = records::from_json_text<records::Ducked>(text.str())) put_back(out, *ducked);
  }
  remove_quietly(path);
}

}  // namespace palvorin::audio
