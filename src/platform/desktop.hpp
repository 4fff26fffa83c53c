// The desktop session around the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// One key of the alphanumeric block of a US keyboard: its UI Events code, its
// scan code (set 1), its virtual key on the US layout and the character shown
// when the current layout has none for it.
struct LayoutKey {
  std::string_view code;
  std::uint32_t scan;
  std::uint32_t vk;
  char32_t fallback;
};

// The 47 keys: KeyA to KeyZ, Digit1 to Digit0, then the eleven punctuation keys.
std::span<const LayoutKey> layout_keys();
// The row of a code value, a scan code or a virtual key; nullptr for none.
const LayoutKey* layout_key_by_code(std::string_view code);
const LayoutKey* layout_key_by_scan(std::uint32_t scan);
const LayoutKey* layout_key_by_vk(std::uint32_t vk);

// The layout of the X server named by `display_name` (nullptr: $DISPLAY),
// read afresh at every question, so that a layout switched while the program
// runs is answered at once. Letters and digits are found by the symbol they
// type (on a German keyboard the virtual key Z is the key that types "z"),
// every other key by its position; the character is what that key types
// without modifiers. Fails with a German text when no X server answers.
std::expected<std::unique_ptr<KeyLayout>, std::string> open_x11_key_layout(
    const char* display_name);

// The layout of this desktop session; without an X server, a layout that
// knows no key (labels then show the US characters).
std::unique_ptr<KeyLayout> open_desktop_key_layout();

}  // namespace palvorin::platform
