/*
 * Splits, trims, cuts, replaces and case-folds UTF-8 text, with ICU deciding what a character is
 * and how its case maps. Positions are byte offsets kept in int32_t, as the ICU macros expect, so
 * a text's size must fit that type. Splitting, trimming and cutting take slices of the input and
 * so keep broken bytes as they are, whereas fold_word turns them into U+FFFD.
 */
#include "dictation/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace palvorin::dictation {

namespace {

using CaseMapFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The full case mapping of one code point into `dst` (UTF-16); its length,
// or -1 when ICU fails.
int32_t map_case(CaseMapFn fn, UChar32 cp, UChar (&dst)[8]) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &err);
  return U_FAILURE(err) ? -1 : n;
}

// Appends the full lower-case mapping of one code point.
void append_lower(std::string& out, UChar32 cp) {
  UChar dst[8];
  const int32_t n = map_case(u_strToLower, cp, dst);
  // Large enough for the longest result: 8 UTF-16 units of at most 3 UTF-8 bytes each make 24
  // bytes.
  char buf[32];
  int32_t blen = 0;
  if (n < 0) {
    // Without a mapping the character is kept unchanged.
    U8_APPEND_UNSAFE(buf, blen, cp);
  } else {
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U16_NEXT_UNSAFE(dst, i, c);
      if (c == 0xDF) {  // capital sharp s lowers to ß, which folds further
        buf[blen++] = 's';
        buf[blen++] = 's';
      } else {
        U8_APPEND_UNSAFE(buf, blen, c);
      }
    }
  }
  out.append(buf, static_cast<std::size_t>(blen));
}

// Reads the character at `i` and moves past it; a broken byte reads as one
// character that is not white space.
UChar32 next_char(std::string_view text, int32_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  UChar32 cp;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), cp);
  return cp;
}

bool is_white(UChar32 cp) {
  // U8_NEXT reports a broken sequence as a negative value, which must not reach the ICU property
  // lookup.
  return cp >= 0 && u_isUWhiteSpace(cp);
}

}  // namespace

char32_t upper_single(char32_t c) {
  UChar dst[8];
  const int32_t n = map_case(u_strToUpper, static_cast<UChar32>(c), dst);
  if (n <= 0) return c;
  int32_t i = 0;
  UChar32 up;
  U16_NEXT_UNSAFE(dst, i, up);
  // The mapping is a single character only if decoding one used up all n units. The ligature "ﬁ"
  // maps to "FI": n is 2 but i stops at 1, so `c` comes back.
  return i == n ? static_cast<char32_t>(up) : c;
}

std::vector<std::string> collect_text_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool in_part = false;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    // next_char moves `i` on, so the character's own start is saved first. For "ab  c" the blank
    // at 2 closes the part [0, 2), the blank at 3 closes nothing, and "c" starts a part at 4 that
    // is added after the loop.
    const auto at = static_cast<std::size_t>(i);
    const bool white = is_white(next_char(text, i));
    if (white && in_part) parts.emplace_back(text.substr(start, at - start));
    if (!white && !in_part) start = at;
    in_part = !white;
  }
  if (in_part) parts.emplace_back(text.substr(start));
  return parts;
}

std::string_view trim_white_space(std::string_view text) {
  // begin == text.size() means that no visible character was found yet. White space alone leaves
  // `end` at 0, so the result is empty; "  a " gives begin 2 and end 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    const auto at = static_cast<std::size_t>(i);
    if (is_white(next_char(text, i))) continue;
    if (begin == text.size()) begin = at;
    end = static_cast<std::size_t>(i);
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  int32_t i = 0;
  for (std::size_t n = 0; n < limit && i < static_cast<int32_t>(text.size()); ++n)
    next_char(text, i);
  // `i` stops only between characters, so no valid UTF-8 sequence is cut: "äb" with limit 1 keeps
  // the two bytes of "ä".
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
  // An empty pattern would match at `pos` without moving it, and the loop would never end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(pattern, pos)) != std::string_view::npos;
       pos = hit + pattern.size()) {
    // The search goes on behind the hit in the source text, so inserted text is not searched again
    // and replacing "a" by "aa" ends.
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
  }
  out.append(text.substr(pos));
  return out;
}

std::string fold_word(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    // Broken input becomes U+FFFD here, so append_lower gets only valid code points, which its
    // unchecked UTF-16 and UTF-8 macros require.
    U8_NEXT_OR_FFFD(s, i, len, cp);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0xDF) {  // ß
      out.append("ss");
    } else {
      append_lower(out, cp);
    }
  }
  return out;
}

}  // namespace palvorin::dictation
