/*
 * Models a tray menu as an ordered list of ids beside a map that holds the items themselves.
 * Inserting and removing touch only the list, so an item keeps its label while it is out of the
 * menu. The autostart switch next to it is a plain flag with failures a test can turn on.
 */
#include "platform/fake/tray.hpp"

#include <algorithm>

namespace palvorin::platform::fake {

FakeTray::FakeTray(const std::vector<TrayItem>& in_menu, const std::vector<TrayItem>& extra) {
  for (const auto& item : in_menu) {
    menu.push_back(item.id);
    // Separators have an empty id; they keep their place in the menu but get no entry in the map.
    if (!item.id.empty()) items.emplace(item.id, item);
  }
  // Known but not shown until insert() names them.
  for (const auto& item : extra) items.emplace(item.id, item);
}

bool FakeTray::set_picture(TrayPicture p) {
  std::lock_guard lock(mu);
  picture = p;
  return true;
}

bool FakeTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mu);
  tooltip = text;
  return true;
}

std::vector<std::string> FakeTray::menu_ids() {
  std::lock_guard lock(mu);
  return menu;
}

bool FakeTray::set_label(std::string_view id, const std::string& label) {
  std::lock_guard lock(mu);
  auto it = items.find(id);
  if (it == items.end()) return false;
  it->second.label = label;
  return true;
}

bool FakeTray::insert(std::string_view id, std::size_t index) {
  std::lock_guard lock(mu);
  // An index equal to the menu's size appends. Requiring a known id matters to menu_labels(),
  // which uses the lookup's result without checking it.
  if (!items.contains(id) || index > menu.size()) return false;
  menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(index), std::string(id));
  return true;
}

bool FakeTray::remove(std::string_view id) {
  std::lock_guard lock(mu);
  auto it = std::find(menu.begin(), menu.end(), id);
  if (it == menu.end()) return false;
  menu.erase(it);
  return true;
}

std::vector<std::string> FakeTray::menu_labels() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& id : menu) out.push_back(id.empty() ? "-" : items.find(id)->second.label);
  return out;
}

std::expected<bool, std::string> FakeAutostart::enabled() {
  if (query_fails) return std::unexpected("kaputt");
  return on;
}

std::expected<void, std::string> FakeAutostart::enable() {
  // Counted before the failure, so failed attempts show in the count while `on` stays as it was.
  ++enable_calls;
  if (enable_fails) return std::unexpected("kaputt");
  on = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  on = false;
  return {};
}

}  // namespace palvorin::platform::fake
