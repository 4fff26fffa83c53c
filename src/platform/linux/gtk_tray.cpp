/*
 * Shows an indicator icon with a menu and lets callers change the icon, title, labels and menu
 * contents while it runs. The factory builds the tray on the main thread and hands it out only if
 * that succeeded; later calls also go through the shell's call_on_main before they touch GTK. Menu
 * widgets are made once from the spec and found by id, so inserting or removing an item moves an
 * existing widget in or out of the menu. A click travels back through the id stored on the widget
 * to the spec's on_click.
 */
#include "platform/linux/gtk_tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace palvorin::platform {

namespace {

constexpr char kIdleIcon[] = "palvorin-idle";
constexpr char kRecordingIcon[] = "palvorin-recording";
constexpr char kIdKey[] = "palvorin-item-id";

// Writes to a temporary name first and renames it over the target, so a reader of the final path
// never sees a half-written picture. A short write counts as failure and leaves the old file in
// place.
bool write_private(const std::filesystem::path& path, std::string_view bytes) {
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(Shell& shell, IndicatorSpec spec) : shell_(shell), spec_(std::move(spec)) {}

  ~IndicatorTray() override {
    for (auto& [widget, id] : owned_) g_object_unref(widget);
    if (indicator_) g_object_unref(indicator_);
  }

  std::expected<void, std::string> build() {
    // mkdir leaves the mode of an existing folder alone, so the chmod is what brings a folder from
    // an earlier run to 0700.
    if ((::mkdir(spec_.icon_dir.c_str(), 0700) != 0 && errno != EEXIST) ||
        ::chmod(spec_.icon_dir.c_str(), 0700) != 0)
      return std::unexpected("Konnte den Ordner der Symbole nicht anlegen.");
    if (!write_private(spec_.icon_dir / (std::string(kIdleIcon) + ".png"), spec_.idle_png) ||
        !write_private(spec_.icon_dir / (std::string(kRecordingIcon) + ".png"), spec_.recording_png))
      return std::unexpected("Konnte die Symbole nicht schreiben.");
    menu_ = GTK_MENU_SHELL(gtk_menu_new());
    for (const auto& item : spec_.menu) gtk_menu_shell_append(menu_, make_item(item));
    // Extra items are created and registered but not appended, so they have no parent until
    // insert() puts them into the menu.
    for (const auto& item : spec_.extra) make_item(item);
    gtk_widget_show_all(GTK_WIDGET(menu_));
    indicator_ = app_indicator_new_with_path(spec_.id.c_str(), kIdleIcon,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             spec_.icon_dir.c_str());
    if (!indicator_) return std::unexpected("Konnte das Symbol im Infobereich nicht anlegen.");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Also fills icon_ and tooltip_, which set_picture() and set_tooltip() read back to keep the
    // half they don't change.
    show(kIdleIcon, spec_.tooltip);
    return {};
  }

  bool set_picture(TrayPicture picture) override {
    shell_.call_on_main([&] { show(picture == TrayPicture::Recording ? kRecordingIcon : kIdleIcon, tooltip_); });
    return true;
  }

  bool set_tooltip(const std::string& text) override {
    shell_.call_on_main([&] { show(icon_, text); });
    return true;
  }

  std::vector<std::string> menu_ids() override {
    std::vector<std::string> out;
    shell_.call_on_main([&] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* l = children; l; l = l->next) {
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kIdKey));
        // Separators carry an empty id, so they appear as empty strings and positions in the
        // result match positions in the menu.
        out.emplace_back(id ? id : "");
      }
      g_list_free(children);
    });
    return out;
  }

  bool set_label(std::string_view id, const std::string& label) override {
    // The lambda writes this local by reference and it is read right after, so call_on_main must
    // not return before the lambda has run.
    bool ok = false;
    shell_.call_on_main([&] {
      if (GtkWidget* w = find(id)) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
        ok = true;
      }
    });
    return ok;
  }

  bool insert(std::string_view id, std::size_t index) override {
    bool ok = false;
    shell_.call_on_main([&] {
      GtkWidget* w = find(id);
      // A GTK widget can have only one parent, so an item that is already in the menu is refused,
      // as is an unknown id.
      if (!w || gtk_widget_get_parent(w)) return;
      gtk_menu_shell_insert(menu_, w, static_cast<gint>(index));
      gtk_widget_show(w);
      ok = true;
    });
    return ok;
  }

  bool remove(std::string_view id) override {
    bool ok = false;
    shell_.call_on_main([&] {
      GtkWidget* w = find(id);
      if (!w || gtk_widget_get_parent(w) != GTK_WIDGET(menu_)) return;
      // The container drops its own reference here; the one taken in make_item() keeps the widget
      // alive for a later insert().
      gtk_container_remove(GTK_CONTAINER(menu_), w);
      ok = true;
    });
    return ok;
  }

 private:
  GtkWidget* make_item(const TrayItem& item) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    g_object_ref_sink(w);  // items live on while out of the menu
    g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty()) {
      g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
      // emplace keeps the first entry, so with a duplicate id find() reaches only the item made
      // first.
      by_id_.emplace(item.id, w);
    }
    owned_.emplace(w, item.id);
    return w;
  }

  GtkWidget* find(std::string_view id) {
    auto it = by_id_.find(std::string(id));
    return it == by_id_.end() ? nullptr : it->second;
  }

  void show(const char* icon, const std::string& text) {
    icon_ = icon;
    // set_picture() passes tooltip_ itself as the text; assigning a string to itself leaves it
    // unchanged.
    tooltip_ = text;
    app_indicator_set_icon_full(indicator_, icon, text.c_str());
    app_indicator_set_title(indicator_, text.c_str());
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    auto* tray = static_cast<IndicatorTray*>(self);
    if (id && tray->spec_.on_click) tray->spec_.on_click(id);
  }

  Shell& shell_;
  IndicatorSpec spec_;
  AppIndicator* indicator_ = nullptr;
  GtkMenuShell* menu_ = nullptr;
  std::map<std::string, GtkWidget*> by_id_;
  // Holds one reference per widget made, separators included, which the destructor releases.
  std::map<GtkWidget*, std::string> owned_;
  const char* icon_ = kIdleIcon;
  std::string tooltip_;
};

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> make_indicator_tray(Shell& shell, IndicatorSpec spec) {
  auto tray = std::make_shared<IndicatorTray>(shell, std::move(spec));
  std::expected<void, std::string> built;
  shell.call_on_main([&] { built = tray->build(); });
  if (!built) return std::unexpected(built.error());
  return tray;
}

}  // namespace palvorin::platform
