/*
 * Serves the built-in pages and carries messages both ways. A URI is reduced by `origin_path` to a
 * path within the page origin; navigation asks only whether that succeeds, while serving also
 * looks the path up among the assets. A page's message is parsed on the calling thread, turned
 * into a `CommandRequest` and posted to `deliver_`, where the dispatch takes over its `Reply`.
 * Events go the other way, straight to the window once their name is checked. `page_host` ties
 * these functions into the callbacks the web views use.
 */
#include "shell/pages.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <asio/post.hpp>

namespace palvorin::shell {

namespace {

// Endings match case-sensitively, so "a.PNG" gets the octet-stream fallback.
std::string_view mime_of(std::string_view path) {
  struct Type {
    std::string_view ending, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
  };
  for (const auto& t : types)
    if (path.ends_with(t.ending)) return t.mime;
  return "application/octet-stream";
}

// The path of a URI of the page origin without its leading "/", query and
// fragment; none for any other URI.
std::optional<std::string_view> origin_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  uri.remove_prefix(kPageOrigin.size());
  if (uri.empty()) return std::string_view();
  if (uri.front() != '/') return std::nullopt;  // another host that starts alike
  uri.remove_prefix(1);
  return uri.substr(0, uri.find_first_of("?#"));
}

bool allowed_in_event_name(UChar32 c) {
  if (c == '-' || c == '/' || c == ':' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string page_url(std::string_view page) {
  std::string out(kPageOrigin);
  out.append("/").append(page);
  return out;
}

std::optional<platform::PageResource> page_resource(std::span<const Asset> pages,
                                                    std::string_view uri) {
  auto path = origin_path(uri);
  if (!path) return std::nullopt;
  if (path->empty()) path = "index.html";
  for (const auto& asset : pages) {
    // The comparison is exact, with no percent-decoding or ".." handling, so only a path listed in
    // `pages` is served.
    if (asset.path != *path) continue;
    return platform::PageResource{std::string(mime_of(asset.path)),
                                  asset.body,
                                  {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                                   {"Cache-Control", "no-store"}}};
  }
  return std::nullopt;
}

std::string_view asset_body(std::span<const Asset> assets, std::string_view path) {
  for (const auto& asset : assets)
    if (asset.path == path) return asset.body;
  return {};
}

bool may_navigate(std::string_view uri) { return origin_path(uri).has_value(); }

std::expected<std::string, std::string> checked_event_name(std::string_view name) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // U8_NEXT moves `i` past a whole code point, so the loop has no step of its own; malformed UTF-8
  // sets `c` negative, which is refused before any property lookup.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !allowed_in_event_name(c))
      return std::unexpected("illegal event name: " + std::string(name));
  }
  return std::string(name);
}

std::expected<void, std::string> emit_event(platform::Shell& shell, std::string_view label,
                                            std::string_view name, std::string_view payload) {
  auto checked = checked_event_name(name);
  if (!checked) return std::unexpected(checked.error());
  platform::Window* window = shell.window(label);
  if (!window) return std::unexpected("window not found: " + std::string(label));
  window->deliver_event(*checked, payload);
  return {};
}

void PageBridge::on_message(std::string_view window, std::string text,
                            platform::PageAnswer answer) {
  // With exceptions off, bad JSON comes back as a discarded value; the checks below must pass
  // before "cmd" is read as a string.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    answer(false, std::string(kBadMessageText));
    return;
  }
  CommandRequest request{
      message["cmd"].get<std::string>(),
      message.contains("args") ? std::move(message["args"]) : nlohmann::json::object(),
      std::string(window), Reply([answer = std::move(answer)](Outcome outcome) {
        if (outcome)
          answer(true, std::move(*outcome));
        else
          answer(false, std::move(outcome.error()));
      })};
  // The handler holds `this`, so the bridge must outlive all posted work. A false dispatch leaves
  // the request untouched, so its name and reply can still be used here.
  asio::post(deliver_, [this, request = std::move(request)]() mutable {
    if (!dispatch_command(request, bodies_, tasks_))
      request.reply.answer(std::unexpected(not_found_text(request.name)));
  });
}

platform::PageHost page_host(std::span<const Asset> pages, const std::filesystem::path& data_dir,
                             PageBridge& bridge) {
  // A missing script leaves an empty string here. The callbacks keep a span and a reference, so
  // the assets behind `pages` must also outlive the host.
  std::string script(asset_body(ui_assets(), kBridgeScript));
  return platform::PageHost{
      std::string(kPageScheme),
      data_dir / kWebDataFolder,
      std::move(script),
      std::string(kEventReceiver),
      [pages](std::string_view uri) { return page_resource(pages, uri); },
      [](std::string_view uri) { return may_navigate(uri); },
      [&bridge](std::string_view label, std::string text, platform::PageAnswer answer) {
        bridge.on_message(label, std::move(text), std::move(answer));
      },
  };
}

}  // namespace palvorin::shell
