// The desktop session around the program.
#pragma once

#include <cstdint>

namespace palvorin::platform {

// What the current keyboard layout makes of the keys. Keys are named by the
// virtual-key codes of the Windows layouts, in which the shortcut rules are
// written: letters and digits by their upper-case character (0x41 'A',
// 0x31 '1'), punctuation by 0xBA to 0xC0 and 0xDB to 0xDF; scan codes are
// those of scan code set 1 (0x1E for the key in the A position).
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  // The virtual key that the current layout gives for a scan code; 0 for none.
  virtual std::uint32_t virtual_key_of_scan(std::uint32_t scan) const = 0;
  // The character that the current layout gives for a virtual key, 0 for
  // none; a dead key answers its character with bit 31 set.
  virtual std::uint32_t character_of_virtual_key(std::uint32_t vk) const = 0;
};

}  // namespace palvorin::platform
