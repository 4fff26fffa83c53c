// Lowering the computer's sound while a dictation records, and putting back a
// level that an earlier run left lowered.
//
// What was lowered is written to volume.json before the volume changes, so a
// run that ends without putting the volume back (a crash, a kill) leaves the
// next start enough to repair it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/output_volume.hpp"
#include "records/ducked.hpp"

namespace palvorin::audio {

// Where volume.json lives and what is lowered right now. One per process,
// behind its own lock; the application's main lock, when held, is taken
// before it.
struct DuckingState {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
  std::optional<records::Ducked> ducked;
};

// The lowered level is this share of the level found.
inline constexpr float kDuckFactor = 0.3f;
// A level at or below this is left alone: there is nothing to lower.
inline constexpr float kDuckFloor = 0.1f;
// The original level comes back only while the device still stands this
// close to the level the program set; otherwise the user has changed it.
inline constexpr float kRestoreTolerance = 0.04f;

// The device's level read on a short-lived thread, or nothing.
std::optional<float> read_volume_scoped(platform::OutputVolume& out, const std::string& device);
// Sets the device's level on a short-lived thread; false on failure.
bool set_volume_scoped(platform::OutputVolume& out, const std::string& device, float level);

// Writes `ducked` as volume.json's compact form over the file at `path`;
// true when written, and true without writing when there is no path.
bool save_ducked_state(const std::optional<std::filesystem::path>& path,
                       const records::Ducked& ducked);

// Lowers the default output to 30 % of its level once; does nothing while
// already lowered, for a level of 0.1 or less, or when volume.json cannot be
// written first. A set that fails deletes volume.json again.
void duck_output_volume(DuckingState& state, platform::OutputVolume& out);

// Puts the lowered device (the one lowered, even when the default output has
// changed since) back to its original level when it still stands within
// 0.04 of the level set, forgets the lowering and deletes volume.json. Does
// nothing, and leaves volume.json alone, when nothing is lowered.
void restore_output_volume(DuckingState& state, platform::OutputVolume& out);

// The start-up repair: records the path of volume.json in the state, puts
// "original" back when the device still stands within 0.04 of "set", and
// deletes volume.json in every case.
void restore_leftover_volume(DuckingState& state, platform::OutputVolume& out,
                             const std::filesystem::path& data_folder);

}  // namespace palvorin::audio
