#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace palvorin::core {

// The retry schedule of recordings whose meta.json could not be written.
// Without it such a recording would look due on disk after every failure and
// be sent again at every offer; with it the schedule holds in memory until a
// write succeeds again.
class HeldBack {
 public:
  struct Hold {
    std::uint32_t attempts = 0;
    std::uint64_t next_try = 0;
  };
  std::optional<Hold> find(const std::string& id) const;
  void hold(const std::string& id, Hold h);
  void release(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Hold> holds_;
};

}  // namespace palvorin::core
