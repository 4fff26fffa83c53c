// The program's icon in the notification area and the menu attached to it.
// Items are known by their ids; an item may exist without standing in the
// menu (it keeps its label and can be put in later). Failures are reported
// as false and left to the caller, who ignores them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::platform {

enum class TrayPicture { Idle, Recording };

struct TrayItem {
  std::string id;  // empty: a separator
  std::string label;
  bool enabled = true;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual bool set_picture(TrayPicture picture) = 0;
  // What the icon says when the pointer rests on it.
  virtual bool set_tooltip(const std::string& text) = 0;
  // The ids of the items in the menu, top to bottom ("" for separators).
  virtual std::vector<std::string> menu_ids() = 0;
  virtual bool set_label(std::string_view id, const std::string& label) = 0;
  // Puts the known item `id` into the menu at `index` (0-based).
  virtual bool insert(std::string_view id, std::size_t index) = 0;
  // Takes the item `id` out of the menu; it stays known.
  virtual bool remove(std::string_view id) = 0;
};

}  // namespace palvorin::platform
