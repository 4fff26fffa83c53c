// The master volume of the computer's audio outputs, addressed by device id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palvorin::platform {

class OutputVolume {
 public:
  virtual ~OutputVolume() = default;
  // The device's master level (0 to 1), or nothing when it cannot be read.
  virtual std::optional<float> read_level(const std::string& device) = 0;
  // Sets the device's master level, clamped to 0 to 1; false on failure.
  virtual bool set_level(const std::string& device, float level) = 0;
  // The default output's id and level, or nothing.
  virtual std::optional<std::pair<std::string, float>> default_output_level() = 0;
};

// The system's outputs. Until the sound server is reached, no device can be
// read or changed.
std::unique_ptr<OutputVolume> system_output_volume();

}  // namespace palvorin::platform
