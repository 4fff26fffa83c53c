// A file dialog in memory: answers with a scripted choice and keeps the
// requests it was shown with.
#pragma once

#include <mutex>
#include <vector>

#include "platform/file_dialog.hpp"

namespace palvorin::platform::fake {

class FakeFileDialog final : public FileDialog {
 public:
  // The answer of every later dialog; nothing means "closed without a file".
  void answer(std::optional<PickedFile> choice);
  void pick_file(const OpenFileRequest& request, Done done) override;
  std::vector<OpenFileRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::optional<PickedFile> choice_;
  std::vector<OpenFileRequest> requests_;
};

}  // namespace palvorin::platform::fake
