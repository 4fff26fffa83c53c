// The keyboard as an X server maps it, shared by the global shortcuts and the
// layout questions of the labels.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace palvorin::platform::x11 {

// One reading of the server's key symbols, key names and active group. Read
// it again after the mapping or the group changed.
class Keymap {
 public:
  // Null when the server has no keyboard extension or does not answer.
  static std::unique_ptr<Keymap> load(Display* display);
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The key of a code value: letters and digits by the symbol they type
  // (KeyZ is the key that types "z", wherever the layout puts it), every other
  // key by its position; 0 when the keyboard has no such key.
  KeyCode key_of_code(std::string_view code) const;
  // The key in the position of a code value on a US keyboard; 0 for none.
  KeyCode key_at(std::string_view code) const;
  // The symbol of a key at a shift level of the active group; NoSymbol for none.
  KeySym symbol(KeyCode key, int level) const;
  // The key that types `symbol` without modifiers, else with Shift; 0 for none.
  KeyCode key_typing(KeySym symbol) const;
  // The modifier bits that the modifier map gives the keys typing one of the
  // symbols; 0 when none of them is a modifier.
  unsigned modifier_mask(std::initializer_list<KeySym> symbols) const;

 private:
  Keymap(XkbDescPtr desc, int group, XModifierKeymap* modifiers)
      : desc_(desc), group_(group), modifiers_(modifiers) {}
  XkbDescPtr desc_;
  int group_;
  XModifierKeymap* modifiers_;
};

// The character a symbol types: its Unicode scalar value, a dead key's
// spacing character with bit 31 set, or 0.
std::uint32_t character_of(KeySym symbol);

}  // namespace palvorin::platform::x11
