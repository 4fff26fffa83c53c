// The GTK native file chooser as the program's open-file dialog. Its calls
// must come from the GTK main thread after GTK is initialised; the answer is
// delivered there too.
#pragma once

#include <functional>
#include <string_view>

#include "platform/file_dialog.hpp"

struct _GtkWindow;

namespace palvorin::platform {

class GtkFileDialog final : public FileDialog {
 public:
  // `window_of` finds the window with a label ("main"); null when there is
  // none, and the dialog then has no parent.
  explicit GtkFileDialog(std::function<_GtkWindow*(std::string_view label)> window_of);
  void pick_file(const OpenFileRequest& request, Done done) override;

 private:
  std::function<_GtkWindow*(std::string_view)> window_of_;
};

// The GTK file-name pattern of an extension that matches it in any case of
// its ASCII letters: "txt" gives "*.[tT][xX][tT]".
std::string any_case_pattern(std::string_view extension);

}  // namespace palvorin::platform
