// Handing addresses and files to the desktop: a web address or a folder to
// the user's default handler, a file to the file manager with the file
// selected.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::platform {

// What the user is told when the browser could not be opened.
inline constexpr std::string_view kBrowserFailedText = "Browser ließ sich nicht öffnen.";

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URI ("https://…") with the default handler; the error is the
  // desktop's own text.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Opens a folder with the default file manager.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
  // Shows a file in the file manager with the file selected; where no file
  // manager offers that, opens its folder.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

// The desktop's handlers, reached through GIO and the session bus. A
// program started for an address or a folder runs with `child_mask`, the
// file-creation mask the user started this program with: the program keeps
// its own files private, a browser it starts must not. Nor does it inherit
// `own_variables`, which this program set for itself alone.
std::unique_ptr<Opener> desktop_opener(mode_t child_mask,
                                       std::vector<std::string> own_variables = {});

}  // namespace palvorin::platform
