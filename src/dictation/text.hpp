// Text clean-up of dictated text and the Unicode helpers it rests on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palvorin::dictation {

// The comparison form of a text: every character replaced by its full Unicode
// lower-case mapping (one character at a time, so no context rule such as the
// final sigma applies), then every "ß" replaced by "ss".
std::string fold_word(std::string_view text);

// The character's full upper-case mapping when that is one character, else
// the character itself ("ß" stays "ß").
char32_t upper_single(char32_t c);

// The non-empty pieces of a text between runs of Unicode white space, in
// order (callers join them with one space).
std::vector<std::string> collect_text_parts(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The first `limit` characters (Unicode scalar values) of a text, or the whole
// text when it is shorter.
std::string truncate_chars(std::string_view text, std::size_t limit);

// Every non-overlapping occurrence of `pattern`, left to right, replaced by
// `replacement`. An empty pattern changes nothing.
std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement);

}  // namespace palvorin::dictation
