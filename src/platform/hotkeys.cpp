/*
 * Turns the typed form of a shortcut into modifier bits and one canonical key code, and back into
 * text. parse_shortcut cuts the text at each "+", trims the word and tries it as a modifier, then
 * as a key; key_of goes from single characters through numbered families to the name and alias
 * tables. Matching ignores case, but results are built from the tables' spelling, so different
 * ways of typing a key compare equal. The code keeps no state between calls.
 */
#include "platform/hotkeys.hpp"

#include <array>
#include <optional>
#include <utility>

namespace palvorin::platform {

namespace {

// Shifts only ASCII letters ('A' 65 to 'a' 97), so the result does not depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Modifier> modifier_of(std::string_view word) {
  static constexpr std::pair<std::string_view, Modifier> kWords[] = {
      {"shift", kShift}, {"control", kControl}, {"ctrl", kControl},
      {"alt", kAlt},     {"option", kAlt},      {"super", kSuper},
      {"cmd", kSuper},   {"command", kSuper},   {"meta", kMeta},
  };
  for (const auto& [w, m] : kWords)
    if (same_word(word, w)) return m;
  return std::nullopt;
}

// Keys named by their code value only (besides the generated families).
constexpr std::string_view kNamedKeys[] = {
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Equal",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "Space",
    "Enter",
    "Tab",
    "Backspace",
    "Delete",
    "Insert",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Escape",
    "ArrowUp",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "NumLock",
    "CapsLock",
    "ContextMenu",
    "NumpadAdd",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadMultiply",
    "NumpadSubtract",
};

// What may be typed on the left, the code value on the right. "+" cannot be listed, because it
// separates words: "ctrl++" yields an empty word and is refused.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"`", "Backquote"},      {"\\", "Backslash"}, {"[", "BracketLeft"},  {"]", "BracketRight"},
    {",", "Comma"},          {"=", "Equal"},      {"-", "Minus"},        {".", "Period"},
    {"'", "Quote"},          {";", "Semicolon"},  {"/", "Slash"},        {"Esc", "Escape"},
    {"Return", "Enter"},     {"Up", "ArrowUp"},   {"Down", "ArrowDown"}, {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"},
};

// "<prefix><n>" with n in [lo, hi] written without leading zeros.
std::optional<std::string> numbered(std::string_view word, std::string_view prefix, int lo,
                                    int hi) {
  // At least one character must follow the prefix, so a bare "F" is no function key; key_of has
  // already read it as the letter.
  if (word.size() <= prefix.size() || !same_word(word.substr(0, prefix.size()), prefix))
    return std::nullopt;
  const std::string_view digits = word.substr(prefix.size());
  // Two digits at most keep `n` below 100. With prefix "F" and range 1 to 24, "f12" gives "F12",
  // while "F05" fails here and "F0" and "F25" fail the range check.
  if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  // The prefix comes from the argument, not from the word, which makes the case canonical.
  return std::string(prefix) + std::string(digits);
}

std::optional<std::string> key_of(std::string_view word) {
  // Letters and digits return here; punctuation falls through to the alias table.
  if (word.size() == 1) {
    const char c = word[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      return std::string("Key") + static_cast<char>(c >= 'a' ? c - 32 : c);
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
  }
  if (word.size() == 4 && same_word(word.substr(0, 3), "key")) {
    const char c = lower(word[3]);
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 32);
  }
  if (auto k = numbered(word, "Digit", 0, 9)) return k;
  // "NumpadAdd" and its like fail here, having more than two characters after the prefix, and are
  // found in kNamedKeys below.
  if (auto k = numbered(word, "Numpad", 0, 9)) return k;
  if (auto k = numbered(word, "F", 1, 24)) return k;
  for (std::string_view name : kNamedKeys)
    if (same_word(word, name)) return std::string(name);
  for (const auto& [alias, name] : kAliases)
    if (same_word(word, alias)) return std::string(name);
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, HotkeyError> parse_shortcut(std::string_view text) {
  const auto refuse = [&](std::string why) {
    return std::unexpected(HotkeyError{HotkeyFailure::DoesNotParse, std::move(why)});
  };
  Shortcut out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // For "Ctrl + a" the first "+" is at 5, giving "Ctrl"; the rest from 6 gives "a". The result
    // is modifiers 2 and code "KeyA".
    const std::string_view word = trim_blanks(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Catches an empty text as well as a leading, trailing or doubled "+".
    if (word.empty()) return refuse("empty word in shortcut");
    if (auto m = modifier_of(word)) {
      // Bits are OR-ed, so order and repetition do not matter: "ctrl+control+a" equals "ctrl+a".
      out.modifiers |= *m;
    } else if (auto k = key_of(word)) {
      // A second key is refused even when it repeats the first.
      if (have_key) return refuse("more than one key in shortcut");
      out.code = std::move(*k);
      have_key = true;
    } else {
      return refuse("unknown word `" + std::string(word) + "` in shortcut");
    }
    // Leaves only after the last word was handled, so the text behind the final "+" is checked
    // too.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return refuse("no key in shortcut");
  return out;
}

std::string shortcut_text(const Shortcut& shortcut) {
  // The order is fixed, not the typed one: "alt+shift+a" comes out as "shift+alt+KeyA".
  std::string out;
  if (shortcut.has(kShift)) out += "shift+";
  if (shortcut.has(kControl)) out += "control+";
  if (shortcut.has(kAlt)) out += "alt+";
  if (shortcut.has(kSuper)) out += "super+";
  return out + shortcut.code;
}

}  // namespace palvorin::platform
