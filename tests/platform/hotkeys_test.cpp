/*
 * Checks shortcut parsing and the fake hotkeys in memory, without an X server. Accepted texts go
 * through parse_shortcut and back through shortcut_text, which shows the canonical spelling, while
 * refused ones must carry the DoesNotParse kind. The fake is then fed parsed shortcuts to show how
 * it refuses and what it records.
 */
#include <gtest/gtest.h>

#include "platform/fake/hotkeys.hpp"
#include "platform/hotkeys.hpp"

namespace palvorin::platform {
namespace {

// Modifiers are written in the order shift, control, alt, super, however they were typed:
// "alt+control+shift+keyq" becomes "shift+control+alt+KeyQ".
TEST(ParseShortcut, AcceptedTextsReadAsModifiersAndOneKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Space", "control+alt+Space"},
      {"ctrl + SHIFT + a", "shift+control+KeyA"},
      {"alt+control+shift+keyq", "shift+control+alt+KeyQ"},
      {"Super+Digit1", "super+Digit1"},
      {"Cmd+7", "super+Digit7"},
      {"Option+[", "alt+BracketLeft"},
      {"control+alt+super+BracketRight", "control+alt+super+BracketRight"},
      {"F24", "F24"},
      {"Escape", "Escape"},
      {"esc", "Escape"},
      {"Control+Up", "control+ArrowUp"},
      {"Alt+Numpad7", "alt+Numpad7"},
      {"Alt+numpadadd", "alt+NumpadAdd"},
  };
  for (const auto& [text, canonical] : cases) {
    auto s = parse_shortcut(text);
    ASSERT_TRUE(s) << text << ": " << s.error().detail;
    EXPECT_EQ(shortcut_text(*s), canonical) << text;
  }
}

// The text drops Meta, so it cannot stand in for the shortcut when two are compared.
TEST(ParseShortcut, MetaIsKeptApartFromSuperButNotWritten) {
  auto s = parse_shortcut("Meta+Shift+KeyA");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has(kMeta));
  EXPECT_FALSE(s->has(kSuper));
  EXPECT_EQ(shortcut_text(*s), "shift+KeyA");
}

// F0 and F25 lie just outside the range that ends with F24, and F05 fails for its leading zero.
// Modifiers without a key and two keys are refused as well.
TEST(ParseShortcut, RefusedTextsSayTheyDoNotParse) {
  const char* cases[] = {
      "",    "Control+", "+A",      "Control++A", "Control+Alt",          "A+B", "Hyper+A", "F0",
      "F25", "F05",      "Digit10", "KeyAB",      "Control+Alt+Leertaste"};
  for (const char* text : cases) {
    auto s = parse_shortcut(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().kind, HotkeyFailure::DoesNotParse) << text;
  }
}

TEST(FakeHotkeys, TakenShortcutsAreRefusedAsTaken) {
  fake::FakeHotkeys keys;
  const Shortcut mine = *parse_shortcut("Control+Alt+Space");
  const Shortcut theirs = *parse_shortcut("Control+Alt+KeyK");
  keys.take(theirs);
  EXPECT_TRUE(keys.register_shortcut(mine));
  auto refused = keys.register_shortcut(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HotkeyFailure::Taken);
  EXPECT_EQ(keys.registered(), std::vector<Shortcut>{mine});
  // A refused attempt is logged too, though registered() leaves it out.
  EXPECT_EQ(keys.calls(),
            (std::vector<std::string>{"register control+alt+Space", "register control+alt+KeyK"}));
}

}  // namespace
}  // namespace palvorin::platform
