#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace palvorin::store {

// The whole content of a file, or the errno of the failed open or read
// (ENOENT when it does not exist).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace palvorin::store
