// Output devices held in memory, for tests.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/output_volume.hpp"

namespace palvorin::platform::fake {

class FakeOutputVolume final : public OutputVolume {
 public:
  void add_device(const std::string& id, float level) {
    std::lock_guard lock(mu_);
    levels_[id] = level;
    if (default_.empty()) default_ = id;
  }
  std::optional<float> level(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = levels_.find(id);
    if (it == levels_.end()) return std::nullopt;
    return it->second;
  }
  // Every successful or failed set, in order.
  std::vector<std::pair<std::string, float>> sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }

  std::optional<float> read_level(const std::string& device) override { return level(device); }
  bool set_level(const std::string& device, float v) override {
    std::lock_guard lock(mu_);
    sets_.emplace_back(device, v);
    auto it = levels_.find(device);
    if (it == levels_.end()) return false;
    it->second = v < 0 ? 0 : (v > 1 ? 1 : v);
    return true;
  }
  std::optional<std::pair<std::string, float>> default_output_level() override {
    std::lock_guard lock(mu_);
    if (default_.empty()) return std::nullopt;
    return std::make_pair(default_, levels_[default_]);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, float> levels_;
  std::string default_;
  std::vector<std::pair<std::string, float>> sets_;
};

}  // namespace palvorin::platform::fake
