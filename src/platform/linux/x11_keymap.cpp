/*
 * Reads the server's key symbols, key names, active group and modifier map once, then answers
 * every lookup from that copy. A position is turned into a keyboard extension name by key_name and
 * searched for by key_at; a symbol is searched for by key_typing, which tries each key through
 * symbol. key_of_code joins the two, symbol first and position second. Key code 0 and NoSymbol
 * stand for "not found" throughout.
 */
#include "platform/linux/x11_keymap.hpp"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace palvorin::platform::x11 {

namespace {

// The keyboard extension's names of the keys in the rows of a US keyboard,
// left to right.
constexpr std::pair<std::string_view, std::string_view> kRows[] = {
    {"1234567890", "AE"},
    {"QWERTYUIOP", "AD"},
    {"ASDFGHJKL", "AC"},
    {"ZXCVBNM", "AB"},
};

// The keyboard extension's names of the other keys by code value.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"Minus", "AE11"},
    {"Equal", "AE12"},
    {"BracketLeft", "AD11"},
    {"BracketRight", "AD12"},
    {"Semicolon", "AC10"},
    {"Quote", "AC11"},
    {"Comma", "AB08"},
    {"Period", "AB09"},
    {"Slash", "AB10"},
    {"Backslash", "BKSL"},
    {"Backquote", "TLDE"},
    {"Space", "SPCE"},
    {"Enter", "RTRN"},
    {"Tab", "TAB"},
    {"Backspace", "BKSP"},
    {"Delete", "DELE"},
    {"Insert", "INS"},
    {"Home", "HOME"},
    {"End", "END"},
    {"PageUp", "PGUP"},
    {"PageDown", "PGDN"},
    {"Escape", "ESC"},
    {"ArrowUp", "UP"},
    {"ArrowDown", "DOWN"},
    {"ArrowLeft", "LEFT"},
    {"ArrowRight", "RGHT"},
    {"PrintScreen", "PRSC"},
    {"ScrollLock", "SCLK"},
    {"Pause", "PAUS"},
    {"NumLock", "NMLK"},
    {"CapsLock", "CAPS"},
    {"ContextMenu", "MENU"},
    {"NumpadAdd", "KPAD"},
    {"NumpadDecimal", "KPDL"},
    {"NumpadDivide", "KPDV"},
    {"NumpadEnter", "KPEN"},
    {"NumpadEqual", "KPEQ"},
    {"NumpadMultiply", "KPMU"},
    {"NumpadSubtract", "KPSU"},
};

// The name of the key in the position of `code`; empty for an unknown code.
std::string key_name(std::string_view code) {
  // Cutting the prefix lets letters and digits share the row search below; a bare "Q" is therefore
  // taken like "KeyQ".
  if (code.size() == 4 && code.starts_with("Key")) code = code.substr(3);
  if (code.size() == 6 && code.starts_with("Digit")) code = code.substr(5);
  if (code.size() == 1)
    for (const auto& [keys, row] : kRows)
      if (const auto at = keys.find(code[0]); at != std::string_view::npos) {
        // Columns count from 1 and take two digits: "KeyA" gives AC01, and "KeyP", tenth in its
        // row, gives AD10.
        const std::size_t n = at + 1;
        return std::string(row) + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
      }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return std::string("KP") + code[6];
  // Function key names have two digits, so "F5" becomes FK05 and "F12" becomes FK12.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9')
    return "FK" + std::string(code.size() == 2 ? "0" : "") + std::string(code.substr(1));
  for (const auto& [c, name] : kNamedKeys)
    if (c == code) return std::string(name);
  return {};
}

// A name that fills all four bytes, such as AE01, has no terminating null, so the length must be
// bounded. Comparing lengths first also keeps "TAB" from matching a longer name that starts with
// it.
bool same_name(const char (&a)[XkbKeyNameLength], std::string_view b) {
  return strnlen(a, XkbKeyNameLength) == b.size() && std::memcmp(a, b.data(), b.size()) == 0;
}

// Spacing characters of the dead keys.
constexpr std::pair<KeySym, std::uint32_t> kDeadKeys[] = {
    {XK_dead_grave, U'`'},       {XK_dead_acute, U'´'},     {XK_dead_circumflex, U'^'},
    {XK_dead_tilde, U'~'},       {XK_dead_macron, U'¯'},    {XK_dead_breve, U'˘'},
    {XK_dead_abovedot, U'˙'},    {XK_dead_diaeresis, U'¨'}, {XK_dead_abovering, U'˚'},
    {XK_dead_doubleacute, U'˝'}, {XK_dead_caron, U'ˇ'},     {XK_dead_cedilla, U'¸'},
    {XK_dead_ogonek, U'˛'},
};

}  // namespace

std::unique_ptr<Keymap> Keymap::load(Display* display) {
  XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (desc == nullptr) return nullptr;
  XkbStateRec state{};
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc) != Success ||
      XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    // The names were to be added to this same description, so freeing it with all components
    // covers whatever was already loaded.
    XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
    return nullptr;
  }
  // The private constructor is out of reach for std::make_unique. The new object takes over both
  // the description and the modifier map; the latter may be null, which the destructor and
  // modifier_mask allow for.
  return std::unique_ptr<Keymap>(new Keymap(desc, state.group, XGetModifierMapping(display)));
}

Keymap::~Keymap() {
  XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
  if (modifiers_ != nullptr) XFreeModifiermap(modifiers_);
}

KeyCode Keymap::key_at(std::string_view code) const {
  std::string name = key_name(code);
  if (name.empty() || desc_->names == nullptr || desc_->names->keys == nullptr) return 0;
  // A name may be an alias of the key's real name (MENU of COMP).
  for (int round = 0; round < 2; ++round) {
    for (int k = desc_->min_key_code; k <= desc_->max_key_code; ++k)
      if (same_name(desc_->names->keys[k].name, name)) return static_cast<KeyCode>(k);
    const XkbKeyAliasPtr aliases = desc_->names->key_aliases;
    std::string real;
    for (int i = 0; aliases != nullptr && i < desc_->names->num_key_aliases; ++i)
      if (same_name(aliases[i].alias, name))
        real.assign(aliases[i].real, strnlen(aliases[i].real, XkbKeyNameLength));
    // The second round only makes sense with a new name to look for. An alias is followed for one
    // step, not through a chain.
    if (real.empty()) return 0;
    name = real;
  }
  return 0;
}

// On a German layout "KeyZ" finds the key that types z, which sits at AD06. On a layout without
// Latin letters no key types it, and the position AB01 is used instead.
KeyCode Keymap::key_of_code(std::string_view code) const {
  const bool letter = code.size() == 4 && code.starts_with("Key");
  const bool digit = code.size() == 6 && code.starts_with("Digit");
  if (letter || digit) {
    const char c = code.back();
    const KeySym symbol = letter ? XK_a + (c - 'A') : XK_0 + (c - '0');
    if (const KeyCode key = key_typing(symbol)) return key;
  }
  return key_at(code);
}

KeySym Keymap::symbol(KeyCode key, int level) const {
  if (key < desc_->min_key_code || key > desc_->max_key_code) return NoSymbol;
  const int groups = XkbKeyNumGroups(desc_, key);
  if (groups == 0) return NoSymbol;
  // A key may have fewer groups than the keyboard, so the active group wraps: group 2 on a key
  // with two groups reads group 0.
  const int group = group_ < groups ? group_ : group_ % groups;
  // Keys differ in how many levels they have; reading past the width would return a symbol
  // belonging to another group or key.
  if (level >= XkbKeyGroupWidth(desc_, key, group)) return NoSymbol;
  return XkbKeySymEntry(desc_, key, level, group);
}

// The level is the outer loop so that a key typing the symbol without Shift wins over a lower key
// code that needs Shift. Within one level the lowest key code wins.
KeyCode Keymap::key_typing(KeySym wanted) const {
  for (int level = 0; level < 2; ++level)
    for (int k = desc_->min_key_code; k <= desc_->max_key_code; ++k)
      if (symbol(static_cast<KeyCode>(k), level) == wanted) return static_cast<KeyCode>(k);
  return 0;
}

unsigned Keymap::modifier_mask(std::initializer_list<KeySym> symbols) const {
  if (modifiers_ == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < modifiers_->max_keypermod; ++i) {
      // Each modifier owns a run of max_keypermod slots: with 4 per modifier, slot 1 of modifier 3
      // is entry 13, and a match there sets bit 3, the value 8.
      const KeyCode key = modifiers_->modifiermap[mod * modifiers_->max_keypermod + i];
      if (key == 0) continue;
      // The Shift level counts too, since a modifier key can carry a second symbol there, such as
      // Meta on an Alt key.
      for (int level = 0; level < 2; ++level)
        for (KeySym s : symbols)
          if (symbol(key, level) == s) mask |= 1u << mod;
    }
  return mask;
}

// Bit 31 is free for the dead key mark because Unicode ends at 0x10FFFF: the dead acute gives
// 0x800000B4. Callers must clear the bit before using the value as a character.
std::uint32_t character_of(KeySym symbol) {
  for (const auto& [dead, ch] : kDeadKeys)
    if (dead == symbol) return ch | 0x80000000u;
  return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol));
}

}  // namespace palvorin::platform::x11
