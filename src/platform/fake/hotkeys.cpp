/*
 * Keeps lists of registered and taken shortcuts, logs register and unregister attempts, and passes
 * simulated key events to a handler. Presses and releases share deliver, which reaches the handler
 * only for a shortcut on the registered list. One mutex guards the lists, the log and the handler.
 */
#include "platform/fake/hotkeys.hpp"

#include <algorithm>
#include <utility>

namespace palvorin::platform::fake {

std::expected<void, HotkeyError> FakeHotkeys::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  // Logged before the checks, so refused attempts show up in calls() too.
  calls_.push_back("register " + shortcut_text(shortcut));
  if (std::ranges::find(taken_, shortcut) != taken_.end())
    return std::unexpected(HotkeyError{HotkeyFailure::Taken, "held by another program"});
  // Registering a shortcut again succeeds but adds no second entry, so one unregister still undoes
  // it.
  if (std::ranges::find(registered_, shortcut) == registered_.end())
    registered_.push_back(shortcut);
  return {};
}

std::expected<void, HotkeyError> FakeHotkeys::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  calls_.push_back("unregister " + shortcut_text(shortcut));
  const auto it = std::ranges::find(registered_, shortcut);
  if (it == registered_.end())
    return std::unexpected(HotkeyError{HotkeyFailure::Failed, "not registered"});
  registered_.erase(it);
  return {};
}

void FakeHotkeys::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool FakeHotkeys::press(const Shortcut& shortcut) {
  return deliver(shortcut, KeyState::Pressed);
}

bool FakeHotkeys::release(const Shortcut& shortcut) {
  return deliver(shortcut, KeyState::Released);
}

bool FakeHotkeys::deliver(const Shortcut& shortcut, KeyState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(registered_, shortcut) == registered_.end()) return false;
    // The copy lets the handler run unlocked, so it can register shortcuts or replace itself
    // without deadlocking on mu_.
    handler = handler_;
  }
  if (handler) handler(shortcut, state);
  // True even with no handler set: the result tells only whether the shortcut was registered.
  return true;
}

void FakeHotkeys::take(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  taken_.push_back(shortcut);
}

void FakeHotkeys::preset(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  registered_.push_back(shortcut);
}

std::vector<std::string> FakeHotkeys::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Shortcut> FakeHotkeys::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

}  // namespace palvorin::platform::fake
