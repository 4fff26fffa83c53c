/*
 * Shows GTK's native open-file chooser without blocking and reports the outcome through a
 * callback. pick_file builds the dialog and hands the callback over in a heap-allocated Pending,
 * which on_response takes back, calls with the chosen file or nullopt, and frees.
 */
#include "platform/linux/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace palvorin::platform {

namespace {

struct Pending {
  FileDialog::Done done;
};

std::optional<PickedFile> chosen_file(GtkFileChooser* chooser) {
  if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
    PickedFile file{PickedFile::Kind::Path, path};
    g_free(path);
    return file;
  }
  // A file without a local path, such as one on a remote mount, has just a URI.
  if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
    PickedFile file{PickedFile::Kind::Uri, uri};
    g_free(uri);
    return file;
  }
  return std::nullopt;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership back from pick_file, so Pending is freed when this returns.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<PickedFile> choice;
  if (response == GTK_RESPONSE_ACCEPT) choice = chosen_file(GTK_FILE_CHOOSER(dialog));
  // The dialog is hidden by now; our reference was its last one but GTK's own.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(dialog);
  pending->done(std::move(choice));
}

}  // namespace

std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      pattern.push_back(c);
      continue;
    }
    // ASCII cases lie 32 apart: 't' is 116 and 'T' is 84. Other characters were copied as they
    // are, so "mp3" becomes "*.[mM][pP]3".
    const char other = static_cast<char>(lower ? c - 32 : c + 32);
    pattern += '[';
    pattern += lower ? c : other;
    pattern += lower ? other : c;
    pattern += ']';
  }
  return pattern;
}

GtkFileDialog::GtkFileDialog(std::function<_GtkWindow*(std::string_view)> window_of)
    : window_of_(std::move(window_of)) {}

void GtkFileDialog::pick_file(const OpenFileRequest& request, Done done) {
  // An empty label or an empty window_of_ means no parent, and the dialog is then not made modal.
  GtkWindow* parent = request.parent.empty() || !window_of_ ? nullptr : window_of_(request.parent);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);  // takes the floating reference
  }
  if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The dialog and pending must outlive this call, as show returns at once; on_response releases
  // both.
  auto* pending = new Pending{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace palvorin::platform
