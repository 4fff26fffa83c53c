/*
 * Checks the clipboard on a real X server, with xclip playing the other program that copies and
 * pastes. Changes by other programs arrive with a delay, so tests poll with eventually() before
 * they rely on them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/desktop.hpp"
#include "test_support/x_desktop.hpp"

namespace palvorin::platform {
namespace {

using testing::eventually;
using testing::xclip_copy;
using testing::xclip_paste;

class ClipboardOnX : public ::testing::Test {
 protected:
  // Skips without a harness, so no test touches the clipboard of somebody's running desktop.
  void SetUp() override {
    if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
    auto opened = open_x11_desktop(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
  }
  std::unique_ptr<Desktop> desktop;
};

TEST_F(ClipboardOnX, ServesItsTextInEveryTextTarget) {
  ASSERT_TRUE(desktop->set_clipboard_text("Grüße"));
  EXPECT_EQ(xclip_paste("TARGETS"),
            "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n");
  EXPECT_EQ(xclip_paste("UTF8_STRING"), "Grüße");
  EXPECT_EQ(xclip_paste("text/plain;charset=utf-8"), "Grüße");
  // STRING is Latin-1, with one byte each for ü and ß. The literal is split because the "e" would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(xclip_paste("STRING"),
            "Gr\xFC\xDF"
            "e");
  EXPECT_EQ(desktop->clipboard_text(), "Grüße");
  EXPECT_EQ(desktop->clipboard_content(), ClipboardContent::Text);
}

TEST_F(ClipboardOnX, TellsTextFromOtherContentAndCountsChanges) {
  auto seq = desktop->clipboard_sequence();
  xclip_copy("von nebenan");
  EXPECT_TRUE(eventually([&] { return desktop->clipboard_sequence() != seq; }));
  EXPECT_EQ(desktop->clipboard_text(), "von nebenan");
  EXPECT_EQ(desktop->clipboard_content(), ClipboardContent::Text);

  xclip_copy("\x89PNG", "image/png");
  EXPECT_EQ(desktop->clipboard_content(), ClipboardContent::Other);
  EXPECT_EQ(desktop->clipboard_text(), std::nullopt);

  seq = desktop->clipboard_sequence();
  ASSERT_TRUE(desktop->set_clipboard_text("eigen"));
  EXPECT_NE(desktop->clipboard_sequence(), seq);
  ASSERT_TRUE(desktop->clear_clipboard());
  EXPECT_EQ(desktop->clipboard_content(), ClipboardContent::Empty);
  EXPECT_EQ(desktop->clipboard_text(), std::nullopt);
}

TEST_F(ClipboardOnX, KeptAfterTheProgramUntilAnotherOneCopies) {
  std::string text;
  while (text.size() < 600 * 1024) text += "bleibt nach dem Ende ";
  ASSERT_TRUE(desktop->set_clipboard_text(text));
  // Returns the id of a child process that goes on serving the text. The desktop is then
  // destroyed, so the paste below can only be answered by that child.
  const auto child = desktop->keep_clipboard_after_exit();
  ASSERT_TRUE(child);
  desktop.reset();
  EXPECT_TRUE(xclip_paste() == text);
  int status = 0;
  EXPECT_EQ(waitpid(*child, &status, WNOHANG), 0);  // still serving
  xclip_copy("neu");
  // Losing the clipboard to another program ends the child; waitpid also collects it, so no zombie
  // stays.
  EXPECT_TRUE(eventually([&] { return waitpid(*child, &status, WNOHANG) == *child; }));
  EXPECT_EQ(xclip_paste(), "neu");
}

TEST_F(ClipboardOnX, NothingToKeepWhenAnotherProgramOwnsTheClipboard) {
  ASSERT_TRUE(desktop->set_clipboard_text("eigen"));
  xclip_copy("fremd");
  // Waits until the loss of the clipboard is visible here, since only an owner has something to
  // keep.
  EXPECT_TRUE(eventually([&] { return desktop->clipboard_text() == "fremd"; }));
  EXPECT_EQ(desktop->keep_clipboard_after_exit(), std::nullopt);
}

}  // namespace
}  // namespace palvorin::platform
