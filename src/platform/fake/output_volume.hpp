// Output devices held in memory, for tests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/output_volume.hpp"

namespace palvorin::platform::fake {

class FakeOutputVolume final : public OutputVolume {
 public:
  // Adds a device or changes its level as the user would. The first device
  // added is the default output.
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

  // Scripted behaviour: reads and sets that fail, a device that ends up at
  // its own level after a set (rounding, or ignoring the change), and a
  // look at the world at the moment a set reaches the device.
  void fail_reads(bool fail) {
    std::lock_guard lock(mu_);
    fail_reads_ = fail;
  }
  void fail_sets(bool fail) {
    std::lock_guard lock(mu_);
    fail_sets_ = fail;
  }
  void settle_sets_at(std::function<float(float old_level, float asked)> settle) {
    std::lock_guard lock(mu_);
    settle_ = std::move(settle);
  }
  void on_set(std::function<void(const std::string& device, float level)> hook) {
    std::lock_guard lock(mu_);
    on_set_ = std::move(hook);
  }

  std::optional<float> read_level(const std::string& device) override {
    if (std::lock_guard lock(mu_); fail_reads_) return std::nullopt;
    return level(device);
  }
  bool set_level(const std::string& device, float v) override {
    std::function<void(const std::string&, float)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_set_;
    }
    if (hook) hook(device, v);
    std::lock_guard lock(mu_);
    sets_.emplace_back(device, v);
    auto it = levels_.find(device);
    if (fail_sets_ || it == levels_.end()) return false;
    const float asked = v < 0 ? 0 : v;
    it->second = settle_ ? settle_(it->second, asked) : asked;
    return true;
  }
  std::optional<std::pair<std::string, float>> default_output_level() override {
    std::lock_guard lock(mu_);
    if (default_.empty() || fail_reads_) return std::nullopt;
    return std::make_pair(default_, levels_[default_]);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, float> levels_;
  std::string default_;
  std::vector<std::pair<std::string, float>> sets_;
  bool fail_reads_ = false;
  bool fail_sets_ = false;
  std::function<float(float, float)> settle_;
  std::function<void(const std::string&, float)> on_set_;
};

}  // namespace palvorin::platform::fake
