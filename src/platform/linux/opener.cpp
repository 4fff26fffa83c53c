/*
 * Opens URIs and folders with the user's default programs through GIO, and shows a file selected
 * in a file manager. Paths are first turned into file URIs; launch_uri then finds the handler and
 * starts it with a cleaned environment. Revealing a file tries the session bus first and falls
 * back to opening the parent folder. GLib errors are turned into strings by take_error, which also
 * frees them.
 */
#include "platform/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

namespace palvorin::platform {

namespace {

// Takes ownership of the error, so the caller's pointer must not be used afterwards. A null error
// still gives a text.
std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs in the started program before it begins (after fork): only calls
// that are safe there.
void give_back_mask(gpointer mask) {
  ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask)));
}

// The default handler for `uri`: the scheme's handler, for a file its type's.
GAppInfo* default_handler(const char* uri, GError** error) {
  gchar* scheme = g_uri_parse_scheme(uri);
  const bool is_file = scheme == nullptr || g_ascii_strcasecmp(scheme, "file") == 0;
  GAppInfo* app = nullptr;
  if (!is_file) {
    app = g_app_info_get_default_for_uri_scheme(scheme);
    // The lookup by scheme reports nothing but null, so the error is made here; the file query
    // below fills in its own. Either way launch_uri finds a message when no handler comes back.
    if (app == nullptr)
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                  "Kein Programm für Adressen mit %s:", scheme);
  } else {
    GFile* file = g_file_new_for_uri(uri);
    app = g_file_query_default_handler(file, nullptr, error);
    g_object_unref(file);
  }
  g_free(scheme);
  return app;
}

// The started program gets `child_mask` in the spawn's hook and the
// environment without `own_variables` from the launch context.
std::expected<void, std::string> launch_uri(const char* uri, mode_t child_mask,
                                            const std::vector<std::string>& own_variables) {
  GError* error = nullptr;
  GAppInfo* app = default_handler(uri, &error);
  if (app == nullptr) return std::unexpected(take_error(error));
  // A one-element list on the stack: the launch calls only read it, so neither the node nor the
  // string is freed.
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GAppLaunchContext* context = g_app_launch_context_new();
  // The variables are removed only from the launch context; the environment of this process stays
  // as it is.
  for (const auto& name : own_variables) g_app_launch_context_unsetenv(context, name.c_str());
  gboolean launched = FALSE;
  // Only a desktop entry offers a launch call with a hook that runs in the child. The mask travels
  // inside the pointer value itself, so there is no memory to keep alive across the fork.
  if (G_IS_DESKTOP_APP_INFO(app)) {
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), &uris, context, G_SPAWN_SEARCH_PATH, give_back_mask,
        GUINT_TO_POINTER(child_mask), nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_uris(app, &uris, context, &error);
  }
  g_object_unref(context);
  g_object_unref(app);
  if (launched == FALSE) return std::unexpected(take_error(error));
  return {};
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  // Fails for a path that is not absolute, and escapes characters a URI cannot hold, such as a
  // space as %20.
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
    // Called only to free the error; the text is dropped because the caller has a fallback.
    take_error(error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The call blocks for at most 3000 milliseconds and takes over the floating argument tuple. Any
  // reply without an error counts as shown; its content is not looked at.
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
  DesktopOpener(mode_t child_mask, std::vector<std::string> own_variables)
      : child_mask_(child_mask), own_variables_(std::move(own_variables)) {}

  std::expected<void, std::string> open_uri(std::string_view uri) override {
    // The view need not end in a null byte, hence the copy. The temporary string lives until
    // launch_uri has returned.
    return launch_uri(std::string(uri).c_str(), child_mask_, own_variables_);
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    auto uri = file_uri(folder);
    if (!uri) return std::unexpected(uri.error());
    return launch_uri(uri->c_str(), child_mask_, own_variables_);
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    auto uri = file_uri(file);
    if (!uri) return std::unexpected(uri.error());
    // Success on the bus ends here. Otherwise "/a/b.txt" leads to opening "/a", without the file
    // being selected.
    if (show_items(*uri)) return {};
    return open_folder(file.parent_path());
  }

 private:
  mode_t child_mask_;
  std::vector<std::string> own_variables_;
};

}  // namespace

std::unique_ptr<Opener> desktop_opener(mode_t child_mask, std::vector<std::string> own_variables) {
  return std::make_unique<DesktopOpener>(child_mask, std::move(own_variables));
}

}  // namespace palvorin::platform
