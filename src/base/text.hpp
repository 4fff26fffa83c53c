// Text clean-up of dictated text and the Unicode helpers it rests on.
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

namespace palvorin::dictation {

// One line of the user's word fixes: replace `wrong` by `right`, or, with an
// empty `wrong`, a plain word the service should know.
struct FixupPair {
  std::string wrong;
  std::string right;
  bool operator==(const FixupPair&) const = default;
};

// At most this many vocabulary hints go with a request, each at most
// kMaxHintChars characters long.
inline constexpr std::size_t kMaxHints = 100;
inline constexpr std::size_t kMaxHintChars = 40;

// One line of the fix-up text: "wrong => right" (split at the first "=>") or
// a plain word. Nothing for a blank line or an empty left side.
std::optional<FixupPair> split_fixup_line(std::string_view line);
// The fix-up text of the settings, one pair per accepted line, in line order.
std::vector<FixupPair> parse_fixups(std::string_view text);
// The trimmed right sides, without empty, over-long or repeated ones (compared
// byte for byte), at most kMaxHints of them.
std::vector<std::string> pick_vocabulary_hints(const std::vector<FixupPair>& pairs);
// Applies the pairs one after another, each to the result of the one before:
// every occurrence of `wrong`, found case-insensitively from the left without
// overlap and without word boundaries, becomes `right` exactly as written.
std::string apply_fixups(std::string_view text, const std::vector<FixupPair>& pairs);

// Drops the annotations the service writes for non-speech ("[MUSIC]",
// "(Lachen)", "*räuspert sich*") and joins the words with single spaces.
std::string strip_noise_annotations(std::string_view text);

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

// The character's full upper-case mapping when that is one character, else
// the character itself ("ß" stays "ß").
char32_t upper_single(char32_t c);

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace palvorin::dictation
