/*
 * Keeps the schedules in a map under one mutex: find returns a copy, hold overwrites an earlier
 * entry, and releasing an unknown id does nothing.
 */
#include "core/held_back.hpp"

namespace palvorin::core {

std::optional<HeldBack::Hold> HeldBack::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = holds_.find(id); it != holds_.end()) return it->second;
  return std::nullopt;
}

void HeldBack::hold(const std::string& id, Hold h) {
  std::lock_guard lock(mutex_);
  holds_[id] = h;
}

void HeldBack::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  holds_.erase(id);
}

}  // namespace palvorin::core
