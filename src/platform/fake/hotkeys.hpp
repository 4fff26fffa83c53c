// A global-shortcut facility in memory: shortcuts held by "other programs"
// are scripted, every call is logged in order, and tests press and release
// shortcuts by hand.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/hotkeys.hpp"

namespace palvorin::platform::fake {

class FakeHotkeys final : public Hotkeys {
 public:
  std::expected<void, HotkeyError> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, HotkeyError> unregister_shortcut(const Shortcut& shortcut) override;
  void set_handler(ShortcutHandler handler) override;

  // The handler receives the event on the calling thread, as the desktop
  // would deliver it: only for a registered shortcut. False when the
  // shortcut is not registered (nothing is delivered).
  bool press(const Shortcut& shortcut);
  bool release(const Shortcut& shortcut);

  // Another program holds `shortcut` from now on.
  void take(const Shortcut& shortcut);
  // Registers `shortcut` without logging it (the state a test starts from).
  void preset(const Shortcut& shortcut);

  // "register <text>" and "unregister <text>" in call order, texts canonical.
  std::vector<std::string> calls() const;
  std::vector<Shortcut> registered() const;

 private:
  mutable std::mutex mu_;
  std::vector<Shortcut> taken_;
  std::vector<Shortcut> registered_;
  std::vector<std::string> calls_;
  ShortcutHandler handler_;

  bool deliver(const Shortcut& shortcut, KeyState state);
};

}  // namespace palvorin::platform::fake
