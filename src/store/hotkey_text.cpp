/*
 * Turns shortcut texts into the form kept in the settings and into German labels. Both paths parse
 * the text first and hand it back unchanged when that fails. For storing, the key's code leads to
 * its scan code, the current layout turns that into a virtual key, and the table gives the code
 * for it. For labels, the modifier prefixes come first, then the key's name, taken from the
 * layout's character or from fixed names.
 */
#include "store/hotkey_text.hpp"

#include "records/json.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace palvorin::store {

namespace {

using platform::LayoutKey;

constexpr std::pair<std::string_view, std::string_view> kKeyNames[] = {
    {"Backspace", "Rücktaste"},
    {"Enter", "Eingabe"},
    {"Space", "Leertaste"},
    {"Tab", "Tab"},
    {"Delete", "Entf"},
    {"End", "Ende"},
    {"Home", "Pos1"},
    {"Insert", "Einfg"},
    {"PageDown", "Bild ↓"},
    {"PageUp", "Bild ↑"},
    {"ArrowDown", "↓"},
    {"ArrowLeft", "←"},
    {"ArrowRight", "→"},
    {"ArrowUp", "↑"},
    {"NumpadAdd", "Ziffernblock +"},
    {"NumpadDecimal", "Ziffernblock ,"},
    {"NumpadDivide", "Ziffernblock /"},
    {"NumpadEnter", "Ziffernblock Eingabe"},
    {"NumpadEqual", "Ziffernblock ="},
    {"NumpadMultiply", "Ziffernblock *"},
    {"NumpadSubtract", "Ziffernblock -"},
    {"Escape", "Esc"},
};

// The character the layout shows on a key of the table.
UChar32 key_character(const LayoutKey& key, const platform::KeyLayout& layout) {
  // Only the low 16 bits are read as the character. Surrogates, control characters, the space and
  // 0x7F to 0x9F cannot label a key, so the key's fallback takes their place: 0x20 fails the test,
  // 0x21 passes.
  const std::uint32_t ch = layout.character_of_virtual_key(key.vk) & 0xFFFFu;
  const bool counts = !U16_IS_SURROGATE(ch) && ch >= 0x21 && !(ch >= 0x7F && ch <= 0x9F);
  return static_cast<UChar32>(
      base::upper_single(counts ? static_cast<char32_t>(ch) : key.fallback));
}

std::string key_text(std::string_view code, const platform::KeyLayout& layout) {
  if (const LayoutKey* key = platform::layout_key_by_code(code)) {
    std::string out;
    base::append_utf8(out, key_character(*key, layout));
    return out;
  }
  // Has to come before the prefix rule below: "NumpadAdd" is found here as "Ziffernblock +", while
  // that rule would make it "Ziffernblock Add". The rule suits codes such as "Numpad7", which
  // gives "Ziffernblock 7".
  for (const auto& [name, text] : kKeyNames)
    if (name == code) return std::string(text);
  constexpr std::string_view kNumpad = "Numpad";
  if (code.starts_with(kNumpad)) return "Ziffernblock " + std::string(code.substr(kNumpad.size()));
  return std::string(code);
}

}  // namespace

std::string canonical_hotkey(std::string_view text, const platform::KeyLayout& layout) {
  auto parsed = platform::parse_shortcut(text);
  if (!parsed) return std::string(text);
  const LayoutKey* typed = platform::layout_key_by_code(parsed->code);
  if (typed == nullptr) return std::string(text);
  const LayoutKey* meant = platform::layout_key_by_vk(layout.virtual_key_of_scan(typed->scan));
  if (meant == nullptr) return std::string(text);
  platform::Shortcut out{parsed->modifiers, std::string(meant->code)};
  // Clearing Meta while setting Super leaves a single modifier even when the text named both.
  if (out.has(platform::kMeta))
    out.modifiers =
        static_cast<std::uint8_t>((out.modifiers & ~platform::kMeta) | platform::kSuper);
  return platform::shortcut_text(out);
}

std::string shortcut_label(const platform::Shortcut& shortcut, const platform::KeyLayout& layout) {
  std::string out;
  if (shortcut.has(platform::kControl)) out += "Strg+";
  if (shortcut.has(platform::kAlt)) out += "Alt+";
  if (shortcut.has(platform::kShift)) out += "Umschalt+";
  if (shortcut.has(platform::kSuper)) out += "Win+";
  return out + key_text(shortcut.code, layout);
}

std::string hotkey_label(std::string_view text, const platform::KeyLayout& layout) {
  const auto parsed = platform::parse_shortcut(text);
  return parsed ? shortcut_label(*parsed, layout) : std::string(text);
}

}  // namespace palvorin::store
