// Files built into the program: the pages, their scripts and style sheets.
#pragma once

#include <span>
#include <string_view>

namespace palvorin::shell {

struct Asset {
  std::string_view path;  // below the pages' root, e.g. "index.html"
  std::string_view body;
};

// The folder ui/ as it was when the program was built.
std::span<const Asset> ui_assets();
// The tray icon's pictures: "tray-idle.png" and "tray-recording.png".
std::span<const Asset> tray_icons();
// The file of `path` in `assets`, empty when there is none.
std::string_view asset_body(std::span<const Asset> assets, std::string_view path);

}  // namespace palvorin::shell
