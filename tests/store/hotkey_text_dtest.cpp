// Shortcut texts and labels against the keyboard layouts of the harness's X
// server, switched with setxkbmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/desktop.hpp"
#include "store/hotkey_text.hpp"

namespace palvorin::store {
namespace {

class X11LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
    auto opened = platform::open_x11_key_layout(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    layout = std::move(*opened);
  }
  void TearDown() override {
    if (layout) std::system("setxkbmap us");
  }
  std::unique_ptr<platform::KeyLayout> layout;
};

TEST_F(X11LayoutTest, LabelsAndStoredTextsFollowTheActiveLayout) {
  const struct {
    const char* layout;
    const char* text;
    const char* label;
    const char* stored;  // the text a newly picked shortcut is kept under
  } cases[] = {
      {"us", "Control+Alt+Space", "Strg+Alt+Leertaste", "Control+Alt+Space"},
      {"us", "Control+Alt+BracketLeft", "Strg+Alt+[", "control+alt+BracketLeft"},
      {"us", "Control+KeyY", "Strg+Y", "control+KeyY"},
      {"us", "Alt+Numpad7", "Alt+Ziffernblock 7", "Alt+Numpad7"},
      // On the German layout the key in the US "[" position types "ü", and
      // the key in the US "Y" position types "z".
      {"de", "Control+Alt+BracketLeft", "Strg+Alt+Ü", "control+alt+BracketLeft"},
      {"de", "Control+Alt+Equal", "Strg+Alt+´", "control+alt+Equal"},
      {"de", "Control+KeyY", "Strg+Y", "control+KeyZ"},
      {"de", "Shift+Digit3", "Umschalt+3", "shift+Digit3"},
      {"de", "Control+Alt+Space", "Strg+Alt+Leertaste", "Control+Alt+Space"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system((std::string("setxkbmap ") + c.layout).c_str()), 0);
    EXPECT_EQ(hotkey_label(c.text, *layout), c.label) << c.layout << " " << c.text;
    EXPECT_EQ(canonical_hotkey(c.text, *layout), c.stored) << c.layout << " " << c.text;
  }
}

}  // namespace
}  // namespace palvorin::store
