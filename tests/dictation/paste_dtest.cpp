/*
 * Pastes through an X11 desktop into a separate target program and checks what arrives there and
 * what the clipboard holds afterwards. The fixture opens the desktop; a test usually fills the
 * clipboard with xclip_copy, starts a target that takes the front, calls paste_text and reads the
 * lines the target reports. Waits take real time here, so the limits on duration include some
 * slack. Without the HARNESS environment variable the tests are skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "dictation/context.hpp"
#include "dictation/paste.hpp"
#include "test_support/x_desktop.hpp"

namespace palvorin::dictation {
namespace {

using namespace std::chrono_literals;
using testing::PasteTarget;
using testing::xclip_copy;
using testing::xclip_paste;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the limits.
long since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class PasteOnX : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can use
  // desktop without a check.
  void SetUp() override {
    if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
    auto opened = platform::open_x11_desktop(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
  }
  // The target is given a reference to the fixture's desktop. Tests hold it in a local variable,
  // which is gone before the fixture is destroyed.
  std::unique_ptr<PasteTarget> target(std::vector<std::string> args = {}) {
    return std::make_unique<PasteTarget>(PASTE_TARGET, std::move(args), *desktop);
  }

  std::unique_ptr<platform::Desktop> desktop;
  store::SystemSleeper sleeper;
};

TEST_F(PasteOnX, PastesAndPutsThePreviousTextBack) {
  xclip_copy("abc");
  auto app = target();
  // The value false means the keystroke went out; true would mean that the text was left on the
  // clipboard for a manual paste.
  EXPECT_EQ(paste_text(*desktop, sleeper, "Grüezi mitenand", true), false);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"Grüezi mitenand"});
  EXPECT_EQ(xclip_paste(), "abc");
}

TEST_F(PasteOnX, RestoreOffKeepsThePastedText) {
  xclip_copy("abc");
  auto app = target();
  EXPECT_EQ(paste_text(*desktop, sleeper, "Diktat", false), false);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"Diktat"});
  EXPECT_EQ(xclip_paste(), "Diktat");
}

TEST_F(PasteOnX, ACopyDuringTheWaitStays) {
  xclip_copy("abc");
  auto app = target();
  // The copy comes 250 ms after the start, while paste_text is still waiting to put "abc" back. It
  // has to notice the new content and leave it alone.
  auto copy = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(250ms);
    xclip_copy("später kopiert");
  });
  EXPECT_EQ(paste_text(*desktop, sleeper, "Diktat", true), false);
  copy.get();
  EXPECT_EQ(xclip_paste(), "später kopiert");
}

TEST_F(PasteOnX, LargePreviousClipboardComesBackWhole) {
  std::string big;
  // More than 1 MiB, a size that X programs commonly hand over in several pieces. The numbered
  // lines make each stretch different, so a lost or swapped piece changes the text.
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += "Zeile " + std::to_string(i) + " äöü\n";
  xclip_copy(big);
  auto app = target();
  EXPECT_EQ(paste_text(*desktop, sleeper, "kurz", true), false);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"kurz"});
  const std::string back = xclip_paste();
  EXPECT_EQ(back.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
  EXPECT_TRUE(back == big);
}

TEST_F(PasteOnX, ChordWaitsForTheShortcutsReleaseWithoutItsModifiers) {
  auto app = target();
  // The user still holds Control+Alt+Space, the dictation shortcut.
  ASSERT_EQ(std::system("xdotool keydown ctrl keydown alt keydown space"), 0);
  // The paste blocks until the shortcut is released, so it runs on another thread while this one
  // plays the user's hands.
  auto paste =
      std::async(std::launch::async, [&] { return paste_text(*desktop, sleeper, "Diktat", true); });
  std::this_thread::sleep_for(300ms);
  // Taken just before the key goes up, so it is a lower bound for the paste chord. The comparison
  // below needs the target to stamp its lines from the same clock.
  const long released =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  // Releases Space alone. Control and Alt stay down until the paste has returned, so the chord has
  // to go out while they are held.
  ASSERT_EQ(std::system("xdotool keyup space"), 0);
  EXPECT_EQ(paste.get(), false);
  ASSERT_EQ(std::system("xdotool keyup alt keyup ctrl"), 0);
  // The user's keys arrive first; our paste chord comes after the release,
  // without the modifiers the user still held.
  const auto chords = app->lines("chord ", 3);
  std::vector<std::string> pastes;
  for (const auto& line : chords) {
    const auto keys = line.substr(0, line.find(' '));
    // Matches V with whatever modifiers, so a chord that still carried Alt would be collected too
    // and fail the comparison with the single "C+v".
    if (keys.ends_with("+v")) pastes.push_back(keys);
    if (keys == "C+v") {
      EXPECT_GE(std::stol(line.substr(line.find(' ') + 1)), released);
    }
  }
  EXPECT_EQ(pastes, std::vector<std::string>{"C+v"}) << ::testing::PrintToString(chords);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"Diktat"});
}

TEST_F(PasteOnX, SelectedTextOnlyFromTheWindowsOwnClient) {
  xclip_copy("abc");
  const auto clipboard = desktop->clipboard_sequence();
  auto app = target({"--primary", "  markierter Text  "});
  const auto start = Clock::now();
  // The spaces around the selected text are trimmed.
  EXPECT_EQ(selection_of(*desktop, desktop->foreground_window()), "markierter Text");
  EXPECT_LE(since(start), 50);
  // Another program in front: the selection is not its own.
  auto other = target({"--geometry", "600", "100", "300", "200"});
  EXPECT_EQ(selection_of(*desktop, desktop->foreground_window()), std::nullopt);
  // Reading the selection must neither change the clipboard nor send a keystroke: the sequence
  // number is the same, and neither target reports a chord.
  EXPECT_EQ(desktop->clipboard_sequence(), clipboard);
  EXPECT_EQ(xclip_paste(), "abc");
  EXPECT_TRUE(app->lines("chord ", 1, 200ms).empty());
  EXPECT_TRUE(other->lines("chord ", 1, 200ms).empty());
}

TEST_F(PasteOnX, AnImageIsNotTakenForText) {
  auto app = target();
  xclip_copy("\x89PNG", "image/png");
  EXPECT_EQ(paste_text(*desktop, sleeper, "Diktat", true), false);
  // The image cannot be put back as text, so the dictated text stays although restoring is on.
  EXPECT_EQ(xclip_paste(), "Diktat");
}

TEST_F(PasteOnX, HungOwnerCostsAtMostTheTimeOut) {
  // This target does not answer requests for the clipboard, so a read ends by its time limit and
  // yields nothing.
  auto hung = target({"--hang"});
  auto start = Clock::now();
  EXPECT_EQ(desktop->clipboard_text(), std::nullopt);
  EXPECT_LE(since(start), 700);
  auto app = target({"--primary", "markiert"});
  // The context's selection leaves the unanswered clipboard alone.
  const auto sequence = desktop->clipboard_sequence();
  EXPECT_EQ(selection_of(*desktop, desktop->foreground_window()), "markiert");
  EXPECT_EQ(desktop->clipboard_sequence(), sequence);
  start = Clock::now();
  EXPECT_EQ(paste_text(*desktop, sleeper, "Diktat", true), false);
  // Up to 500 ms for the unanswered clipboard, 460 ms for the paste's own waits and 300 ms of
  // slack.
  EXPECT_LE(since(start), 500 + 460 + 300);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"Diktat"});
}

TEST_F(PasteOnX, ClipboardReadAheadTakesTheWaitOffThePaste) {
  auto hung = target({"--hang"});
  EarlierClipboard earlier;
  // The time limit of the unanswered read is spent here, before the measurement starts. The paste
  // is then left with its own 460 ms and some slack.
  earlier.read(*desktop);
  auto app = target();
  const auto start = Clock::now();
  EXPECT_EQ(paste_text(*desktop, sleeper, "Diktat", true, &earlier), false);
  EXPECT_LE(since(start), 460 + 150);
  EXPECT_EQ(app->lines("paste "), std::vector<std::string>{"Diktat"});
}

TEST_F(PasteOnX, TheWindowInFront) {
  auto app = target({"--class", "Notizen"});
  const auto front = desktop->foreground_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->id, app->window());
  EXPECT_EQ(front->pid, static_cast<std::uint32_t>(app->pid()));
  // The desktop reports the resolved path, so the path from the build is resolved too before
  // comparing.
  EXPECT_EQ(front->executable, std::filesystem::canonical(PASTE_TARGET).string());
  EXPECT_EQ(front->title, "Paste target");
  EXPECT_EQ(front->window_class, "Notizen");
  EXPECT_FALSE(front->own);
  // Ownership is looked up with each query: the copy in front was taken before and said false, the
  // new query says true.
  desktop->add_own_window(app->window());
  EXPECT_TRUE(desktop->foreground_window()->own);
}

}  // namespace
}  // namespace palvorin::dictation
