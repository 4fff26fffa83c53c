// A tray in memory: the menu as a list of ids, every item's label, and what
// the icon shows.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/tray.hpp"

namespace palvorin::platform::fake {

class FakeTray final : public Tray {
 public:
  explicit FakeTray(const std::vector<TrayItem>& items, const std::vector<TrayItem>& extra = {});

  bool set_picture(TrayPicture picture) override;
  bool set_tooltip(const std::string& text) override;
  std::vector<std::string> menu_ids() override;
  bool set_label(std::string_view id, const std::string& label) override;
  bool insert(std::string_view id, std::size_t index) override;
  bool remove(std::string_view id) override;

  // The menu's labels top to bottom ("-" for separators).
  std::vector<std::string> menu_labels();

  std::mutex mu;
  TrayPicture picture = TrayPicture::Idle;
  std::string tooltip;
  std::vector<std::string> menu;
  std::map<std::string, TrayItem, std::less<>> items;
};

class FakeAutostart final : public Autostart {
 public:
  std::expected<bool, std::string> enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  bool on = false;
  bool query_fails = false;
  bool enable_fails = false;
  int enable_calls = 0;
};

}  // namespace palvorin::platform::fake
