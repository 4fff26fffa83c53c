// The desktop shell on GTK 3 with WebKitGTK web views.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace palvorin::platform {

// Opens the display and prepares the web views' context. Call on the main
// thread, once per process; fails with GTK's reason when there is no display.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(PageHost host);

}  // namespace palvorin::platform
