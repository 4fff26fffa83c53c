// Lowering the computer's sound while a dictation records, and putting back a
// level that an earlier run left lowered.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/output_volume.hpp"
#include "records/ducked.hpp"

namespace palvorin::audio {

// Where volume.json lives and what is lowered right now. One per process,
// behind its own lock.
struct DuckingState {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
  std::optional<records::Ducked> ducked;
};

// The device's level read on a short-lived thread, or nothing.
std::optional<float> read_volume_scoped(platform::OutputVolume& out, const std::string& device);
// Sets the device's level (clamped to 0 to 1) on a short-lived thread; false on failure.
bool set_volume_scoped(platform::OutputVolume& out, const std::string& device, float level);

// The start-up repair: records the path of volume.json in the state, puts
// "original" back when the device still stands within 0.04 of "set", and
// deletes volume.json in every case.
void restore_leftover_volume(DuckingState& state, platform::OutputVolume& out,
                             const std::filesystem::path& data_folder);

}  // namespace palvorin::audio
