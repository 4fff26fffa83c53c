#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::records {

// The text of a failed system call: the system's message, then
// " (os error <code>)".
std::string os_error_text(int code);

// Writes all of `bytes` to the descriptor: at its position, or from
// `offset` on without moving it. The error is os_error_text's, or "failed to
// write whole buffer" when the system takes nothing.
std::expected<void, std::string> write_whole(int fd, std::string_view bytes,
                                             std::optional<std::uint64_t> offset = std::nullopt);

}  // namespace palvorin::records
