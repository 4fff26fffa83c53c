#pragma once

#include <string>

namespace palvorin::records {

// The text of a failed system call: the system's message, then
// " (os error <code>)".
std::string os_error_text(int code);

}  // namespace palvorin::records
