#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace palvorin::store {

// The whole content of a file, or the errno of the failed open or read
// (ENOENT when it does not exist).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The first `limit` bytes of a file (all of it when shorter); the read stops
// there, so a huge file is never read whole.
std::expected<std::string, int> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

}  // namespace palvorin::store
