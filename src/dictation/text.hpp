// Text clean-up of dictated text and the Unicode helpers it rests on.
#pragma once

#include <string>
#include <string_view>

namespace palvorin::dictation {

// The comparison form of a text: every character replaced by its full Unicode
// lower-case mapping (one character at a time, so no context rule such as the
// final sigma applies), then every "ß" replaced by "ss".
std::string fold_word(std::string_view text);

}  // namespace palvorin::dictation
