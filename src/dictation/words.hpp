// The user's own words: tests that tell a term of the user's own from
// everyday German, and the proposals of such terms from the dictation history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/entry.hpp"

namespace palvorin::dictation {

// At most this many words are proposed at a time.
inline constexpr std::size_t kMaxSuggestions = 8;

// A character after the first is upper case: "A" to "Z", or from U+00C0 on
// one with the Unicode upper-case property ("iOS", "B2B", "KI-Modell").
bool has_inner_uppercase(std::string_view word);
// An inner capital, or an ASCII digit together with a letter ("Win10", "mp3").
bool has_special_form(std::string_view word);
// Everyday German: one of a few loan words of office life, a word the built-in
// list holds with a frequency of 60 or more in one of its case forms, or a
// compound of two listed words (left part at least 3 characters, right part
// at least 4, a linking "s" or "n" allowed). Words with an inner capital are
// never split.
bool is_common_word(std::string_view word);

// Unicode alphabetic or numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);

// Proposes up to eight words from the history's texts that look like the
// user's own terms and occur in at least two entries: capitalised in the
// middle of a sentence or of special form, not everyday German, and not among
// the user's first 100 own words (taken from the fix-up text) nor the ignored
// words. Most frequent first, ties in byte order of the spelling; each word
// in the spelling of its first occurrence.
std::vector<std::string> suggest_own_words(std::string_view fixups,
                                           const std::vector<std::string>& ignored_words,
                                           const records::History& history);

}  // namespace palvorin::dictation
