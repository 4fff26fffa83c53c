/*
 * Puts each rename, deletion and copy to its hook first; a nonzero result goes back as the errno
 * and the wrapped FileOps is not touched. Calling an empty std::function would throw, so an unset
 * hook is skipped.
 */
#include "platform/fake/scripted_file_ops.hpp"

namespace palvorin::platform {

int ScriptedFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (on_rename) {
    if (const int err = on_rename(from, to)) return err;
  }
  return real_.rename(from, to);
}

int ScriptedFileOps::remove(const std::filesystem::path& file) {
  if (on_remove) {
    if (const int err = on_remove(file)) return err;
  }
  return real_.remove(file);
}

std::expected<std::uint64_t, int> ScriptedFileOps::copy(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  if (on_copy) {
    if (const int err = on_copy(from, to)) return std::unexpected(err);
  }
  return real_.copy(from, to);
}

}  // namespace palvorin::platform
