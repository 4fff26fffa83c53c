// Real file operations with failures scripted per call, and waits that are
// only recorded. A hook returns an errno to fail the call with, or 0 to let
// the real operation run.
#pragma once

#include <functional>
#include <vector>

#include "platform/file_ops.hpp"

namespace palvorin::platform {

class ScriptedFileOps final : public FileOps {
 public:
  using PairHook =
      std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
  using PathHook = std::function<int(const std::filesystem::path& file)>;

  explicit ScriptedFileOps(FileOps& real = real_file_ops()) : real_(real) {}

  PairHook on_rename;
  PathHook on_remove;
  PairHook on_copy;
  std::vector<std::chrono::milliseconds> pauses;

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int remove(const std::filesystem::path& file) override;
  std::expected<std::uint64_t, int> copy(const std::filesystem::path& from,
                                         const std::filesystem::path& to) override;
  void pause(std::chrono::milliseconds d) override { pauses.push_back(d); }

 private:
  FileOps& real_;
};

}  // namespace palvorin::platform
