// The GTK file chooser on a real X server: the dialog belongs to the window
// given as its parent, a file chosen in it arrives as a local path, and a
// cancelled dialog arrives as nothing.
//
// The dialog is worked from inside the process (it is one of our own GTK
// windows), not with typed keys: other desktop tests share the display's
// keyboard and focus at the same time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/linux/gtk_file_dialog.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

constexpr char kTitle[] = "Wortliste aus Dragon wählen";

void pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for the dialog";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The shown dialog window with our title, or null.
GtkWindow* shown_dialog() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title && std::string(title) == kTitle && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

class GtkFileDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "a desktop test: run it inside scripts/harness";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void SetUp() override {
    main_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(main_));
  }
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(main_)); }

  // Shows the dialog, lets `work` act on its window once it is on screen, and
  // runs the main loop until the answer arrives.
  std::optional<PickedFile> pick(const std::function<void(GtkWindow*)>& work) {
    GtkFileDialog dialog([this](std::string_view label) { return label == "main" ? main_ : nullptr; });
    std::optional<std::optional<PickedFile>> answer;
    dialog.pick_file({kTitle, {{"Dragon-Wortliste", {"txt", "xml"}}}, "main"},
                     [&](std::optional<PickedFile> choice) { answer = std::move(choice); });
    pump_until([] { return shown_dialog() != nullptr; });
    GtkWindow* window = shown_dialog();
    if (!window) return std::nullopt;
    EXPECT_EQ(gtk_window_get_transient_for(window), main_);
    work(window);
    pump_until([&] { return answer.has_value(); });
    EXPECT_FALSE(shown_dialog()) << "the dialog stayed on screen";
    return answer.value_or(std::nullopt);
  }

  GtkWindow* main_ = nullptr;
};

TEST_F(GtkFileDialogTest, ChosenFileArrivesAsLocalPath) {
  testing::TempDir dir;
  const auto file = dir.path() / "eigene Wörter.TXT";
  testing::write_all(file, "Brixel\n");
  const auto chosen = pick([&](GtkWindow* window) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(window);
    ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, file.c_str()));
    // The folder loads in the background; the choice counts once it shows.
    pump_until([&] {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      const bool there = name && file == name;
      g_free(name);
      return there;
    });
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(chosen) << "the dialog answered \"nothing chosen\"";
  EXPECT_EQ(chosen->kind, PickedFile::Kind::Path);
  EXPECT_EQ(chosen->value, file.string());
}

TEST_F(GtkFileDialogTest, CancelledOrClosedDialogArrivesAsNothing) {
  for (GtkResponseType response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    EXPECT_FALSE(pick([&](GtkWindow* window) { gtk_dialog_response(GTK_DIALOG(window), response); }));
  }
}

// GTK's patterns are case-sensitive; a file saved as "WORTE.TXT" must still
// pass the "txt" filter.
TEST(AnyCasePattern, MatchesEveryCaseOfLetters) {
  EXPECT_EQ(any_case_pattern("txt"), "*.[tT][xX][tT]");
  EXPECT_EQ(any_case_pattern("Mp3"), "*.[mM][pP]3");
}

}  // namespace
}  // namespace palvorin::platform
