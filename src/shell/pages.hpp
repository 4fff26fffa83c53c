// The transport between the pages and the program: where the pages come
// from, where they may go, how their commands reach `dispatch_command` and
// how events reach them.
//
// Pages live under one origin of the program's own scheme and are served
// from the files built into the executable, each with the content-security
// policy. Commands arrive as JSON text {"cmd": name, "args": object}; the
// answer is the reply's compact JSON text, which ui/bridge.js parses, or the
// error text, with which the page's promise is rejected. Events call the
// page's receiver with the name and the payload text as arguments; no
// script text is ever built from data.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "platform/shell.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"

namespace palvorin::shell {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://palvorin";
// Commands travel through the web view's message channel, so connections
// need no origin beyond the policy's own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc:";
// The page function events are handed to; ui/bridge.js defines it.
inline constexpr std::string_view kEventReceiver = "window.__palvorinEvent";
inline constexpr std::string_view kBridgeScript = "bridge.js";
inline constexpr std::string_view kBadMessageText = "Ungültige Anfrage.";
// The web views' own data (the pages' local storage) in the data folder.
inline constexpr std::string_view kWebDataFolder = "webview";

// The address of a page, e.g. page_url("index.html").
std::string page_url(std::string_view page);

// The file a URI of the page origin names, with its type and the policy
// header; none for anything else. "/" is "index.html"; query and fragment
// are ignored.
std::optional<platform::PageResource> page_resource(std::span<const Asset> pages,
                                                    std::string_view uri);

// Only the program's own pages may be shown.
bool may_navigate(std::string_view uri);

// A name that may be emitted: letters and digits of any script, "-", "/",
// ":" and "_"; the empty name too. Otherwise the illegal-event-name error,
// which names it.
std::expected<std::string, std::string> checked_event_name(std::string_view name);

// Emits the event `name` with its payload (JSON text) to the window `label`.
// Fails for an illegal name and for a window that does not exist.
std::expected<void, std::string> emit_event(platform::Shell& shell, std::string_view label,
                                            std::string_view name, std::string_view payload);

// Hands the pages' messages to `dispatch_command`: on `deliver` (never the
// GTK thread, so a slow body leaves the windows responsive), task commands
// on `tasks`.
class PageBridge {
 public:
  PageBridge(CommandBodies& bodies, asio::any_io_executor deliver, asio::any_io_executor tasks)
      : bodies_(bodies), deliver_(std::move(deliver)), tasks_(std::move(tasks)) {}

  void on_message(std::string_view window, std::string text, platform::PageAnswer answer);

 private:
  CommandBodies& bodies_;
  asio::any_io_executor deliver_;
  asio::any_io_executor tasks_;
};

// What the windows' web views need: `pages` under the page origin, the
// bridge script of ui/, web data in `kWebDataFolder` of the data folder,
// messages to `bridge` (which must outlive the windows).
platform::PageHost page_host(std::span<const Asset> pages, const std::filesystem::path& data_dir,
                             PageBridge& bridge);

}  // namespace palvorin::shell
