#include <gtest/gtest.h>

#include "platform/fake/desktop.hpp"
#include "store/hotkey_text.hpp"

namespace palvorin::store {
namespace {

using platform::fake::FakeKeyLayout;

TEST(LayoutKeys, FortySevenRowsEachKeyOnce) {
  const auto keys = platform::layout_keys();
  ASSERT_EQ(keys.size(), 47u);
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(keys[i].code, keys[j].code);
      EXPECT_NE(keys[i].scan, keys[j].scan) << keys[i].code;
      EXPECT_NE(keys[i].vk, keys[j].vk) << keys[i].code;
    }
}

TEST(CanonicalHotkey, KeysFollowTheLayoutAndTheTextBecomesCanonical) {
  const FakeKeyLayout us = FakeKeyLayout::us();
  const FakeKeyLayout de = FakeKeyLayout::german();
  FakeKeyLayout odd = FakeKeyLayout::us();
  odd.set_scan(0x28, 0xE2);  // the Quote position gives a key outside the table
  odd.set_scan(0x27, 0);     // the Semicolon position gives no key at all
  struct Case {
    const FakeKeyLayout& layout;
    const char* sent;
    const char* stored;
  };
  const Case cases[] = {
      {de, "Control+Alt+Space", "Control+Alt+Space"},  // Space is not in the table
      {us, "Alt+Control+Shift+F5", "Alt+Control+Shift+F5"},
      {us, "ctrl+SHIFT+a", "shift+control+KeyA"},
      {us, "Control+Shift+KeyA", "shift+control+KeyA"},
      {de, "Control+Alt+KeyY", "control+alt+KeyZ"},
      {de, "Control+Alt+KeyZ", "control+alt+KeyY"},
      {de, "Alt+Minus", "alt+BracketLeft"},
      {de, "Meta+KeyQ", "super+KeyQ"},
      {de, "Alt+Meta+Super+Control+Shift+KeyY", "shift+control+alt+super+KeyZ"},
      {odd, "Control+Alt+Quote", "Control+Alt+Quote"},
      {odd, "Control+Alt+Semicolon", "Control+Alt+Semicolon"},
      {odd, "Meta+Semicolon", "Meta+Semicolon"},  // no remapping, so Meta stays
      {de, "Control+Alt+Nonsense", "Control+Alt+Nonsense"},
      {de, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_hotkey(c.sent, c.layout), c.stored) << c.sent;
}

TEST(HotkeyLabel, GermanWordsAndTheLayoutsCharacters) {
  const FakeKeyLayout us = FakeKeyLayout::us();
  const FakeKeyLayout de = FakeKeyLayout::german();
  FakeKeyLayout odd = FakeKeyLayout::us();
  odd.set_character(0x41, 0);         // no character: the fallback
  odd.set_character(0x42, 0x85);      // a control character: the fallback
  odd.set_character(0x43, 0xD800);    // a surrogate: the fallback
  odd.set_character(0x44, 0x20);      // a blank: the fallback
  odd.set_character(0x45, 0x1000E9);  // only the low 16 bits count: é, shown as É
  struct Case {
    const FakeKeyLayout& layout;
    const char* text;
    const char* label;
  };
  const Case cases[] = {
      {us, "Control+Alt+Space", "Strg+Alt+Leertaste"},
      {us, "not a shortcut", "not a shortcut"},
      {us, "Alt+Numpad7", "Alt+Ziffernblock 7"},
      {us, "NumpadAdd", "Ziffernblock +"},
      {us, "KeyZ", "Z"},
      {de, "Control+BracketLeft", "Strg+ß"},
      {de, "Quote", "Ä"},
      {de, "Backslash", "^"},  // a dead key still shows its character
      {de, "BracketRight", "´"},
      {de, "Equal", "+"},
      {de, "Backquote", "Ö"},
      {us, "super+shift+alt+control+F5", "Strg+Alt+Umschalt+Win+F5"},
      {us, "Meta+KeyA", "A"},
      {us, "Shift+PageUp", "Umschalt+Bild ↑"},
      {us, "Backspace", "Rücktaste"},
      {us, "PrintScreen", "PrintScreen"},
      {odd, "KeyA", "A"},
      {odd, "KeyB", "B"},
      {odd, "KeyC", "C"},
      {odd, "KeyD", "D"},
      {odd, "KeyE", "É"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_label(c.text, c.layout), c.label) << c.text;
}

}  // namespace
}  // namespace palvorin::store
