// The Unicode text helpers every part of the program shares: white space,
// case mapping and folding, trimming, cutting and replacing.
//
// Every operation here is pure: it takes texts and gives a new text or list.
// A "character" is a Unicode code point; bytes that are not valid UTF-8 are
// read as U+FFFD. "White space" is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::base {

// "ß" → "ss", "„" → "«", "“" → "»"; applied to messages before they are shown.
std::string swiss_spelling(std::string_view message);

// The comparison form of a text: every character replaced by its full Unicode
// lower-case mapping (one character at a time, so no context rule such as the
// final sigma applies), then every "ß" replaced by "ss".
std::string fold_word(std::string_view text);
std::u32string fold_chars(std::u32string_view chars);

// Every character replaced by its full Unicode lower-case mapping, one
// character at a time (no final-sigma rule, no locale tailoring).
std::u32string lower_chars(std::u32string_view chars);
std::string lower_text(std::string_view text);
// Appends the UTF-8 of one character's full lower-case mapping.
void append_lower_utf8(std::string& out, char32_t c);
// The full upper-case mapping of one character ("ß" gives "SS").
std::u32string upper_chars(char32_t c);

// Prepares a typed pairing code or recovery key for comparison: drops white
// space and "-", capitalises ASCII letters and reads 0, 1, 8 as O, I, B.
std::string strip_code_separators(std::string_view code);

// The first `limit` characters of the text, or all of it when shorter.
std::string truncate_chars(std::string_view text, std::size_t limit);
// Every non-overlapping occurrence of `pattern`, left to right, replaced.
// An empty pattern leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement);
// The non-empty pieces of the text between runs of white space, in order.
std::vector<std::string> collect_text_parts(std::string_view text);

std::u32string text_to_chars(std::string_view text);
std::string chars_to_text(std::u32string_view chars);
bool is_white_space(char32_t c);
// The Unicode Alphabetic property: letters of every script, ASCII included.
bool is_alphabetic(char32_t c);

// The character's full upper-case mapping when that is one character, else
// the character itself ("ß" stays "ß").
char32_t upper_single(char32_t c);

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Appends the UTF-8 encoding of one Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace palvorin::base
