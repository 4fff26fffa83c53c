#include "platform/opener.hpp"

#include <gio/gio.h>

namespace palvorin::platform {

namespace {

std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error) == FALSE)
    return std::unexpected(take_error(error));
  return {};
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  std::string text = uri;
  g_free(uri);
  return text;
}

// Asks a file manager on the session bus to show the file selected; false
// when none answers within a few seconds.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    take_error(error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    take_error(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    return launch_uri(std::string(uri).c_str());
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    auto uri = file_uri(folder);
    if (!uri) return std::unexpected(uri.error());
    return launch_uri(uri->c_str());
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    auto uri = file_uri(file);
    if (!uri) return std::unexpected(uri.error());
    if (show_items(*uri)) return {};
    return open_folder(file.parent_path());
  }
};

}  // namespace

std::unique_ptr<Opener> desktop_opener() {
  return std::make_unique<DesktopOpener>();
}

}  // namespace palvorin::platform
