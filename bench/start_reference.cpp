// The yardstick of the start: a minimal GTK program that opens one window
// with one web view and touches the file named by its argument once the
// window is mapped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gboolean on_map(GtkWidget*, GdkEvent*, gpointer path) {
  if (FILE* f = std::fopen(static_cast<const char*>(path), "w")) std::fclose(f);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>plain</p>", nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), argv[1]);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
