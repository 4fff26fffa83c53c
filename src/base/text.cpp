/*
 * Converts text between UTF-8 and lists of code points, and builds case mapping, folding,
 * trimming, splitting and replacing on that. Most functions decode with text_to_chars, work on
 * char32_t values and encode again through append_utf8, so ill-formed input comes out as U+FFFD.
 * truncate_chars, trim_white_space and replace_all work on the bytes themselves and leave such
 * input as it is. ICU supplies the character properties and case mappings, with short cuts for
 * ASCII in the white-space and case functions. utf8_sequence_length and valid_utf8 check bytes
 * strictly without ICU.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace palvorin::base {

namespace {

constexpr char32_t kSharpS = 0xDF;

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The full case mapping of one character on its own, root locale, as UTF-16
// in `dst`; its length, or -1 when ICU fails.
int32_t map_case(CaseMap fn, char32_t c, UChar (&dst)[8]) {
  // Two units, since a character above U+FFFF takes a surrogate pair.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &err);
  // A mapping too long for `dst` is also an ICU failure, so `n` never exceeds the buffer.
  return U_FAILURE(err) ? -1 : n;
}

// Appends the full lower-case mapping of one character, taken on its own so
// that no rule looking at neighbours (final sigma) applies; root locale, so no
// Turkish or Lithuanian tailoring either.
template <class Put>
void for_each_lower(char32_t c, Put put) {
  if (c < 0x80) {
    put(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar dst[8];
  const int32_t n = map_case(u_strToLower, c, dst);
  if (n < 0) {
    put(c);
    return;
  }
  // One character can become several: U+0130 gives "i" and the combining dot U+0307, so `put` may
  // be called more than once.
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT_UNSAFE(dst, i, lc);
    put(static_cast<char32_t>(lc));
  }
}

void append_full_lower(std::u32string& out, char32_t c) {
  for_each_lower(c, [&](char32_t l) { out.push_back(l); });
}

}  // namespace

// The ASCII range 0x09 to 0x0D is tab, line feed, vertical tab, form feed and carriage return.
// Beyond ASCII the no-break space U+00A0 counts, the zero-width space U+200B does not.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

std::u32string text_to_chars(std::string_view text) {
  std::u32string out;
  // Each character uses up at least one byte, so this room is always enough.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string chars_to_text(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Lower-casing comes first because it turns the capital ẞ into ß, which the loop then writes as
// "ss". So "Straße" and "STRASSE" both become "strasse".
std::u32string fold_chars(std::u32string_view chars) {
  std::u32string lower = lower_chars(chars);
  if (lower.find(kSharpS) == std::u32string::npos) return lower;
  std::u32string out;
  out.reserve(lower.size() + 4);
  for (char32_t c : lower) {
    if (c == kSharpS) {
      out.append(U"ss");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u32string lower_chars(std::u32string_view chars) {
  std::u32string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_full_lower(out, c);
  return out;
}

void append_lower_utf8(std::string& out, char32_t c) {
  for_each_lower(c, [&](char32_t l) { append_utf8(out, l); });
}

std::string lower_text(std::string_view text) { return chars_to_text(lower_chars(text_to_chars(text))); }

// The result can be longer than one character: ß gives "SS". When ICU fails, the character comes
// back unchanged.
std::u32string upper_chars(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= 'a' && c <= 'z' ? c - 32 : c);
  UChar dst[8];
  const int32_t n = map_case(u_strToUpper, c, dst);
  if (n < 0) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 uc;
    U16_NEXT_UNSAFE(dst, i, uc);
    out.push_back(static_cast<char32_t>(uc));
  }
  return out;
}

std::string fold_word(std::string_view text) { return chars_to_text(fold_chars(text_to_chars(text))); }

// „Groß“ becomes «Gross». Replacing bytes is enough, as a whole UTF-8 character never matches
// inside another one.
std::string swiss_spelling(std::string_view message) {
  std::string out = replace_all(message, "ß", "ss");
  out = replace_all(out, "„", "«");
  return replace_all(out, "“", "»");
}

// Look-alikes fall together, so it doesn't matter which of them was typed: "ab-01 8c" gives
// "ABOIBC". Only ASCII letters are raised to upper case; other characters stay.
std::string strip_code_separators(std::string_view code) {
  std::u32string out;
  for (char32_t c : text_to_chars(code)) {
    if (is_white_space(c) || c == U'-') continue;
    if (c >= U'a' && c <= U'z') c -= 32;
    if (c == U'0') c = U'O';
    if (c == U'1') c = U'I';
    if (c == U'8') c = U'B';
    out.push_back(c);
  }
  return chars_to_text(out);
}

// `limit` counts characters, not bytes, and the cut never splits one: "Grüße" with limit 3 gives
// "Grü", 4 bytes long.
std::string truncate_chars(std::string_view text, std::size_t limit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (std::size_t count = 0; count < limit && i < len; ++count) U8_FWD_1(s, i, len);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
  // An empty pattern would be found at `pos` again and again without moving on, and the loop would
  // not end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(pattern); hit != std::string_view::npos;
       hit = text.find(pattern, pos)) {
    out.append(text, pos, hit - pos);
    out.append(replacement);
    // The search goes on behind the hit in the source, so replacements are not searched
    // themselves: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + pattern.size();
  }
  out.append(text, pos);
  return out;
}

std::vector<std::string> collect_text_parts(std::string_view text) {
  std::vector<std::string> parts;
  const std::u32string chars = text_to_chars(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_white_space(chars[i])) ++i;
    std::size_t j = i;
    while (j < chars.size() && !is_white_space(chars[j])) ++j;
    // i equals j only when white space ended the text; the check keeps an empty part from being
    // added.
    if (j > i) parts.push_back(chars_to_text(std::u32string_view(chars).substr(i, j - i)));
    i = j;
  }
  return parts;
}

}  // namespace palvorin::base

namespace palvorin::base {

// Keeps a one-to-one mapping for callers that need one: ß stays ß, as its upper case has two
// characters.
char32_t upper_single(char32_t c) {
  const std::u32string up = upper_chars(c);
  return up.size() == 1 ? up[0] : c;
}

// The result is a view into `text` and lives no longer than its bytes. For "  a b " begin becomes
// 2 and end 5, which gives "a b".
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = len, end = 0;
  for (int32_t i = 0; i < len;) {
    const int32_t at = i;
    UChar32 cp;
    U8_NEXT(s, i, len, cp);
    // U8_NEXT gives a negative value for ill-formed bytes; they count as text and are not trimmed.
    if (cp >= 0 && is_white_space(static_cast<char32_t>(cp))) continue;
    if (begin == len) begin = at;
    end = i;
  }
  return begin < end ? text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))
                     : std::string_view();
}

// Expects a Unicode scalar value and does not check it. U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length, 2 to 4, of the well-formed multi-byte sequence at `i`, otherwise 0. ASCII gives 0
// too, so callers handle it first; `i` must be below s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses values that a shorter sequence could hold, surrogates and values past U+10FFFF: E0 80
  // 80 decodes to 0, and ED A0 80 to 0xD800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace palvorin::base
