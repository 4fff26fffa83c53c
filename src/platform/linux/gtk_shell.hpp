// The desktop shell on GTK 3 with WebKitGTK web views.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

struct _GtkWindow;

namespace palvorin::platform {

// Opens the display and prepares the web views' context. Call on the main
// thread, once per process; fails with GTK's reason when there is no display.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(PageHost host);

// The GTK window behind a window of the GTK shell (for dialogs that need a
// parent); null for a window of another shell. Call on the main thread.
_GtkWindow* gtk_window_of(Window& window);

}  // namespace palvorin::platform
