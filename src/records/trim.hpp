#pragma once

#include <string_view>

namespace palvorin::records {

// `text` without Unicode white space (the White_Space property) at either
// end. Invalid UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace palvorin::records
