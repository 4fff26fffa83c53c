/*
 * Hands each dialog request the stored choice at once, on the calling thread, and records the
 * request.
 */
#include "platform/fake/file_dialog.hpp"

namespace palvorin::platform::fake {

void FakeFileDialog::answer(std::optional<PickedFile> choice) {
  std::lock_guard lock(mu_);
  choice_ = std::move(choice);
}

void FakeFileDialog::pick_file(const OpenFileRequest& request, Done done) {
  std::optional<PickedFile> choice;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    choice = choice_;
  }
  // Called after unlocking, so the callback may call answer or requests without deadlock.
  done(std::move(choice));
}

std::vector<OpenFileRequest> FakeFileDialog::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace palvorin::platform::fake
