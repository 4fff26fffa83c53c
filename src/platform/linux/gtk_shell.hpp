// The desktop shell on GTK 3 with WebKitGTK web views.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

struct _GtkWindow;

namespace palvorin::platform {

// The web engine draws with GL in this process too, and Mesa's shader disk
// cache gives that a thread of the lowest priority, which the end of the
// process has to wait for: on a busy computer for seconds. The cache saves
// no more than compiling a few small shaders at start, so it is turned off
// for this program unless the user's environment says otherwise. Call
// before any thread starts. Gives the variable's name when it was set
// here, so that the programs this one starts do not inherit it.
std::optional<std::string> turn_off_shader_disk_cache();

// Opens the display and prepares the web views' context. Call on the main
// thread, once per process; fails with GTK's reason when there is no display.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(PageHost host);

// The GTK window behind a window of the GTK shell (for dialogs that need a
// parent); null for a window of another shell. Call on the main thread.
_GtkWindow* gtk_window_of(Window& window);

}  // namespace palvorin::platform
