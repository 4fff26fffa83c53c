// The master volume of the computer's audio outputs, addressed by device id.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palvorin::platform {

class OutputVolume {
 public:
  virtual ~OutputVolume() = default;
  // Levels are fractions of the device's full volume, 1 being 100 %. An
  // output may stand above 100 % (amplified); such a level is read and set
  // as it is.
  //
  // The device's master level, or nothing when it cannot be read.
  virtual std::optional<float> read_level(const std::string& device) = 0;
  // Sets the device's master level (a negative level sets 0); false on
  // failure.
  virtual bool set_level(const std::string& device, float level) = 0;
  // The default output's id and level, or nothing.
  virtual std::optional<std::pair<std::string, float>> default_output_level() = 0;
};

// The longest any one call on the system's outputs waits for the sound
// server; past it the call fails.
inline constexpr std::chrono::milliseconds kOutputVolumeTimeLimit{1000};

// The system's outputs: the sound server's sinks, named by their sink names.
std::unique_ptr<OutputVolume> system_output_volume();

}  // namespace palvorin::platform
