#include "platform/output_volume.hpp"

namespace palvorin::platform {

namespace {

class Unreachable final : public OutputVolume {
 public:
  std::optional<float> read_level(const std::string&) override { return std::nullopt; }
  bool set_level(const std::string&, float) override { return false; }
  std::optional<std::pair<std::string, float>> default_output_level() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<OutputVolume> system_output_volume() { return std::make_unique<Unreachable>(); }

}  // namespace palvorin::platform
