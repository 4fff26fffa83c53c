#include "store/hotkey_text.hpp"

#include "records/json.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "dictation/text.hpp"

namespace palvorin::store {

namespace {

constexpr LayoutKey kLayoutKeys[] = {
    {"KeyA", 0x1E, 0x41, U'A'},        {"KeyB", 0x30, 0x42, U'B'},
    {"KeyC", 0x2E, 0x43, U'C'},        {"KeyD", 0x20, 0x44, U'D'},
    {"KeyE", 0x12, 0x45, U'E'},        {"KeyF", 0x21, 0x46, U'F'},
    {"KeyG", 0x22, 0x47, U'G'},        {"KeyH", 0x23, 0x48, U'H'},
    {"KeyI", 0x17, 0x49, U'I'},        {"KeyJ", 0x24, 0x4A, U'J'},
    {"KeyK", 0x25, 0x4B, U'K'},        {"KeyL", 0x26, 0x4C, U'L'},
    {"KeyM", 0x32, 0x4D, U'M'},        {"KeyN", 0x31, 0x4E, U'N'},
    {"KeyO", 0x18, 0x4F, U'O'},        {"KeyP", 0x19, 0x50, U'P'},
    {"KeyQ", 0x10, 0x51, U'Q'},        {"KeyR", 0x13, 0x52, U'R'},
    {"KeyS", 0x1F, 0x53, U'S'},        {"KeyT", 0x14, 0x54, U'T'},
    {"KeyU", 0x16, 0x55, U'U'},        {"KeyV", 0x2F, 0x56, U'V'},
    {"KeyW", 0x11, 0x57, U'W'},        {"KeyX", 0x2D, 0x58, U'X'},
    {"KeyY", 0x15, 0x59, U'Y'},        {"KeyZ", 0x2C, 0x5A, U'Z'},
    {"Digit1", 0x02, 0x31, U'1'},      {"Digit2", 0x03, 0x32, U'2'},
    {"Digit3", 0x04, 0x33, U'3'},      {"Digit4", 0x05, 0x34, U'4'},
    {"Digit5", 0x06, 0x35, U'5'},      {"Digit6", 0x07, 0x36, U'6'},
    {"Digit7", 0x08, 0x37, U'7'},      {"Digit8", 0x09, 0x38, U'8'},
    {"Digit9", 0x0A, 0x39, U'9'},      {"Digit0", 0x0B, 0x30, U'0'},
    {"Minus", 0x0C, 0xBD, U'-'},       {"Equal", 0x0D, 0xBB, U'='},
    {"BracketLeft", 0x1A, 0xDB, U'['}, {"BracketRight", 0x1B, 0xDD, U']'},
    {"Backslash", 0x2B, 0xDC, U'\\'},  {"Semicolon", 0x27, 0xBA, U';'},
    {"Quote", 0x28, 0xDE, U'\''},      {"Comma", 0x33, 0xBC, U','},
    {"Period", 0x34, 0xBE, U'.'},      {"Slash", 0x35, 0xBF, U'/'},
    {"Backquote", 0x29, 0xC0, U'`'},
};
static_assert(std::size(kLayoutKeys) == 47);

const LayoutKey* key_by_code(std::string_view code) {
  const auto it = std::ranges::find(kLayoutKeys, code, &LayoutKey::code);
  return it == std::end(kLayoutKeys) ? nullptr : &*it;
}

const LayoutKey* key_by_vk(std::uint32_t vk) {
  const auto it = std::ranges::find(kLayoutKeys, vk, &LayoutKey::vk);
  return it == std::end(kLayoutKeys) ? nullptr : &*it;
}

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
  const std::uint32_t ch = layout.character_of_virtual_key(key.vk) & 0xFFFFu;
  const bool counts = !U16_IS_SURROGATE(ch) && ch >= 0x21 && !(ch >= 0x7F && ch <= 0x9F);
  return static_cast<UChar32>(
      dictation::upper_single(counts ? static_cast<char32_t>(ch) : key.fallback));
}

std::string key_text(std::string_view code, const platform::KeyLayout& layout) {
  if (const LayoutKey* key = key_by_code(code)) {
    std::string out;
    records::append_utf8(out, key_character(*key, layout));
    return out;
  }
  for (const auto& [name, text] : kKeyNames)
    if (name == code) return std::string(text);
  constexpr std::string_view kNumpad = "Numpad";
  if (code.starts_with(kNumpad)) return "Ziffernblock " + std::string(code.substr(kNumpad.size()));
  return std::string(code);
}

}  // namespace

std::span<const LayoutKey> layout_keys() {
  return kLayoutKeys;
}

std::string canonical_hotkey(std::string_view text, const platform::KeyLayout& layout) {
  auto parsed = platform::parse_shortcut(text);
  if (!parsed) return std::string(text);
  const LayoutKey* typed = key_by_code(parsed->code);
  if (typed == nullptr) return std::string(text);
  const LayoutKey* meant = key_by_vk(layout.virtual_key_of_scan(typed->scan));
  if (meant == nullptr) return std::string(text);
  platform::Shortcut out{parsed->modifiers, std::string(meant->code)};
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
