// An opener in memory: every request is logged in order, and a test can
// make all of them fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace palvorin::platform::fake {

class FakeOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    return log("open " + std::string(uri));
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    return log("folder " + folder.string());
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    return log("reveal " + file.string());
  }

  // From now on every request fails with `text` (none: succeeds again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::expected<void, std::string> log(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
};

}  // namespace palvorin::platform::fake
