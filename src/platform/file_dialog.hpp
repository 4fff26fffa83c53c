// The desktop's native dialog for choosing one file to open.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::platform {

// A named group of file name extensions, given without dots ("txt").
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::string parent;  // label of the window the dialog belongs to; "" for none
};

// The chosen file as the desktop names it: a local path, or a URI when the
// file has no local path (a remote location).
struct PickedFile {
  enum class Kind { Path, Uri };
  Kind kind = Kind::Path;
  std::string value;
  bool operator==(const PickedFile&) const = default;
};

class FileDialog {
 public:
  using Done = std::function<void(std::optional<PickedFile>)>;
  virtual ~FileDialog() = default;
  // Shows the dialog without waiting for it; `done` is called exactly once
  // with the chosen file, or nothing when the user closed the dialog. On the
  // desktop both happen on the window system's main thread.
  virtual void pick_file(const OpenFileRequest& request, Done done) = 0;
};

}  // namespace palvorin::platform
