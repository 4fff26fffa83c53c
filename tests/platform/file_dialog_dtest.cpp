// The GTK file chooser on a real X server: a file chosen by typing its path
// arrives as a local path, closing the dialog arrives as nothing, and the
// dialog belongs to the window it was given as parent.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None as a macro.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/linux/gtk_file_dialog.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

// Unique per process: ctest runs the tests of this program side by side on
// one display, and each must drive its own dialog.
const std::string kTitle = "Wortliste wählen " + std::to_string(::getpid());

class GtkFileDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "a desktop test: run it inside scripts/harness";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    main_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(main_, "Hauptfenster");
    gtk_widget_show(GTK_WIDGET(main_));
  }
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(main_)); }

  // Shows the dialog, lets `drive` (a shell command that works the dialog
  // with xdotool) run beside the main loop, and gives the answer, or nothing
  // when none came in time.
  std::optional<std::optional<PickedFile>> pick(const std::string& drive) {
    GtkFileDialog dialog([this](std::string_view label) { return label == "main" ? main_ : nullptr; });
    std::optional<std::optional<PickedFile>> answer;
    dialog.pick_file({kTitle, {{"Dragon-Wortliste", {"txt", "xml"}}}, "main"},
                     [&](std::optional<PickedFile> choice) { answer = std::move(choice); });
    std::thread driver([&] { std::system(drive.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answer && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    driver.join();
    return answer;
  }

  // Finds the dialog's window and gives it the keyboard focus.
  static std::string find_dialog() {
    return "timeout 20 xdotool search --sync --name '^" + kTitle + "$' windowfocus --sync %1 ";
  }

  GtkWindow* main_ = nullptr;
};

TEST_F(GtkFileDialogTest, TypedPathArrivesAsLocalPath) {
  testing::TempDir dir;
  const auto file = dir.path() / "eigene-woerter.TXT";  // typed, so ASCII only
  testing::write_all(file, "Brixel\n");
  const auto answer = pick(find_dialog() + "sleep 0.5 key ctrl+l sleep 0.3 type --delay 20 '" + file.string() +
                           "' && sleep 0.3 && xdotool key Return");
  ASSERT_TRUE(answer) << "no answer from the dialog";
  ASSERT_TRUE(*answer) << "the dialog answered \"nothing chosen\"";
  EXPECT_EQ((*answer)->kind, PickedFile::Kind::Path);
  EXPECT_EQ((*answer)->value, file.string());
}

TEST_F(GtkFileDialogTest, ClosedDialogArrivesAsNothingAndBelongsToItsParent) {
  const std::string transient_file = ::testing::TempDir() + "transient-for.txt";
  const auto answer =
      pick(find_dialog() + "&& xprop -id $(xdotool search --name '^" + kTitle +
           "$' | head -1) WM_TRANSIENT_FOR > '" + transient_file + "' && sleep 0.3 && xdotool key Escape");
  ASSERT_TRUE(answer) << "no answer from the dialog";
  EXPECT_FALSE(*answer);
  const unsigned long parent = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main_)));
  char expected[64];
  std::snprintf(expected, sizeof expected, "window id # 0x%lx", parent);
  EXPECT_NE(testing::read_all(transient_file).find(expected), std::string::npos)
      << testing::read_all(transient_file);
}

}  // namespace
}  // namespace palvorin::platform
