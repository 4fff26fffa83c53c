#include "dictation/text.hpp"

#include "records/json.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace palvorin::dictation {

namespace {

constexpr char32_t kSharpS = 0xDF;

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The full case mapping of one character on its own, root locale, as UTF-16
// in `dst`; its length, or -1 when ICU fails.
int32_t map_case(CaseMap fn, char32_t c, UChar (&dst)[8]) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &err);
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
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT_UNSAFE(dst, i, lc);
    put(static_cast<char32_t>(lc));
  }
}

void append_full_lower(std::u32string& out, char32_t c) {
  for_each_lower(c, [&](char32_t l) { out.push_back(l); });
}

// The first character of the full lower-case mapping. For every code point
// this equals ICU's simple mapping (the one multi-character mapping, "İ",
// starts with its simple mapping "i"); a test pins that.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// One character per character of the text, so positions line up.
std::u32string comparison_copy(std::u32string_view chars) {
  std::u32string out(chars.size(), U'\0');
  std::transform(chars.begin(), chars.end(), out.begin(), lower_first);
  return out;
}

std::u32string_view trim_chars(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_white_space(s[a])) ++a;
  while (b > a && is_white_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string trim_text(std::string_view text) { return chars_to_text(trim_chars(text_to_chars(text))); }

using records::append_utf8;

// Builds a text from characters given one at a time, turning every run of
// white space between two words into one space and dropping it at the ends.
class WordJoiner {
 public:
  explicit WordJoiner(std::size_t capacity) { out_.reserve(capacity); }
  void put(char32_t c) {
    if (is_white_space(c)) {
      pending_space_ = !out_.empty();
      return;
    }
    if (pending_space_) out_.push_back(' ');
    pending_space_ = false;
    append_utf8(out_, c);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool pending_space_ = false;
};

// Finds the first position at or after a query that satisfies a predicate.
// Queries must not decrease; the answer is reused while it still lies ahead,
// so a whole pass over a text costs linear time however many queries it makes.
template <class Pred>
class ForwardFinder {
 public:
  ForwardFinder(std::u32string_view s, Pred pred) : s_(s), pred_(pred) {}
  std::size_t next(std::size_t from) {
    if (known_ && from <= found_) return found_;
    std::size_t j = from;
    while (j < s_.size() && !pred_(s_[j])) ++j;
    found_ = j;
    known_ = true;
    return found_;
  }

 private:
  std::u32string_view s_;
  Pred pred_;
  std::size_t found_ = 0;
  bool known_ = false;
};

// Predicates as types of their own, so that each finder's scan is inlined.
template <char32_t C>
struct IsChar {
  bool operator()(char32_t c) const { return c == C; }
};
struct NotWhiteSpace {
  bool operator()(char32_t c) const { return !is_white_space(c); }
};
struct OutsideCaptionSet {
  bool operator()(char32_t c) const { return !((c >= U'A' && c <= U'Z') || c == U' ' || c == U'_'); }
};

constexpr std::array<std::u32string_view, 14> kNoiseWords = {
    U"musik",  U"music",     U"applaus",   U"applause", U"lachen",
    U"laughter", U"räuspern", U"stille",    U"silence",  U"geräusch",
    U"geräusche", U"hintergrundgeräusche", U"no speech", U"keine sprache"};

constexpr std::size_t longest_noise_word() {
  std::size_t n = 0;
  for (auto w : kNoiseWords) n = std::max(n, w.size());
  return n;
}

constexpr std::size_t kMaxStarInner = 30;

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::u32string text_to_chars(std::string_view text) {
  std::u32string out;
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
  for_each_lower(c, [&](char32_t l) { records::append_utf8(out, l); });
}

std::string lower_text(std::string_view text) { return chars_to_text(lower_chars(text_to_chars(text))); }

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

std::optional<FixupPair> split_fixup_line(std::string_view line) {
  const std::size_t arrow = line.find("=>");
  if (arrow == std::string_view::npos) {
    std::string word = trim_text(line);
    if (word.empty()) return std::nullopt;
    return FixupPair{"", std::move(word)};
  }
  std::string wrong = trim_text(line.substr(0, arrow));
  if (wrong.empty()) return std::nullopt;
  return FixupPair{std::move(wrong), trim_text(line.substr(arrow + 2))};
}

std::vector<FixupPair> parse_fixups(std::string_view text) {
  std::vector<FixupPair> pairs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (auto pair = split_fixup_line(text.substr(start, end - start))) pairs.push_back(std::move(*pair));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::vector<std::string> pick_vocabulary_hints(const std::vector<FixupPair>& pairs) {
  std::vector<std::string> hints;
  for (const auto& pair : pairs) {
    if (hints.size() == kMaxHints) break;
    const std::u32string right(trim_chars(text_to_chars(pair.right)));
    if (right.empty() || right.size() > kMaxHintChars) continue;
    std::string hint = chars_to_text(right);
    if (std::find(hints.begin(), hints.end(), hint) != hints.end()) continue;
    hints.push_back(std::move(hint));
  }
  return hints;
}

std::string apply_fixups(std::string_view text, const std::vector<FixupPair>& pairs) {
  // The text and its comparison copy are kept as characters across all pairs;
  // a pair that finds nothing costs one search and changes nothing.
  std::u32string current;
  std::u32string compare;
  bool decoded = false;
  bool changed = false;
  for (const auto& pair : pairs) {
    if (pair.wrong.empty()) continue;  // plain words only serve as hints
    if (!decoded) {
      current = text_to_chars(text);
      compare = comparison_copy(current);
      decoded = true;
    }
    const std::u32string pattern = lower_chars(text_to_chars(pair.wrong));
    std::size_t hit = compare.find(pattern);
    if (hit == std::u32string::npos) continue;
    const std::u32string right = text_to_chars(pair.right);
    const std::u32string right_compare = comparison_copy(right);
    std::u32string next, next_compare;
    next.reserve(current.size());
    next_compare.reserve(current.size());
    std::size_t pos = 0;
    while (hit != std::u32string::npos) {
      next.append(current, pos, hit - pos);
      next_compare.append(compare, pos, hit - pos);
      next += right;
      next_compare += right_compare;
      pos = hit + pattern.size();
      hit = compare.find(pattern, pos);
    }
    next.append(current, pos);
    next_compare.append(compare, pos);
    current.swap(next);
    compare.swap(next_compare);
    changed = true;
  }
  return changed ? chars_to_text(current) : std::string(text);
}

std::string strip_noise_annotations(std::string_view text) {
  const std::u32string s = text_to_chars(text);
  const std::size_t n = s.size();
  // Openers are visited left to right, so every search below only moves
  // forward: text with thousands of unclosed openers stays linear.
  ForwardFinder close_square(s, IsChar<U']'>{});
  ForwardFinder close_round(s, IsChar<U')'>{});
  ForwardFinder close_star(s, IsChar<U'*'>{});
  ForwardFinder caption_end(s, OutsideCaptionSet{});
  ForwardFinder round_start(s, NotWhiteSpace{});
  ForwardFinder round_long(s, NotWhiteSpace{});
  constexpr std::size_t kLongest = longest_noise_word();

  const auto square_removed = [&](std::size_t open, std::size_t close) {
    return close > open + 1 && caption_end.next(open + 1) >= close;
  };
  const auto round_removed = [&](std::size_t open, std::size_t close) {
    const std::size_t a = round_start.next(open + 1);
    if (a >= close) return false;  // blank inside
    // A lower-case mapping never shortens a character, so a trimmed inner text
    // longer than the longest noise word cannot be one.
    if (round_long.next(a + kLongest) < close) return false;
    std::size_t b = std::min(close, a + kLongest);
    while (is_white_space(s[b - 1])) --b;
    const std::u32string lower = lower_chars(std::u32string_view(s).substr(a, b - a));
    return std::find(kNoiseWords.begin(), kNoiseWords.end(), lower) != kNoiseWords.end();
  };

  WordJoiner out(text.size());
  for (std::size_t i = 0; i < n;) {
    const char32_t c = s[i];
    std::size_t close = n;
    bool removed = false;
    if (c == U'[') {
      close = close_square.next(i + 1);
      removed = close < n && square_removed(i, close);
    } else if (c == U'(') {
      close = close_round.next(i + 1);
      removed = close < n && round_removed(i, close);
    } else if (c == U'*') {
      close = close_star.next(i + 1);
      removed = close < n && close - i - 1 >= 1 && close - i - 1 <= kMaxStarInner;
    }
    if (removed) {
      i = close + 1;
    } else {
      out.put(c);
      ++i;
    }
  }
  return out.take();
}

std::string swiss_spelling(std::string_view message) {
  std::string out = replace_all(message, "ß", "ss");
  out = replace_all(out, "„", "«");
  return replace_all(out, "“", "»");
}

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

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (std::size_t count = 0; count < limit && i < len; ++count) U8_FWD_1(s, i, len);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(pattern); hit != std::string_view::npos;
       hit = text.find(pattern, pos)) {
    out.append(text, pos, hit - pos);
    out.append(replacement);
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
    if (j > i) parts.push_back(chars_to_text(std::u32string_view(chars).substr(i, j - i)));
    i = j;
  }
  return parts;
}

}  // namespace palvorin::dictation

namespace palvorin::dictation {

char32_t upper_single(char32_t c) {
  const std::u32string up = upper_chars(c);
  return up.size() == 1 ? up[0] : c;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = len, end = 0;
  for (int32_t i = 0; i < len;) {
    const int32_t at = i;
    UChar32 cp;
    U8_NEXT(s, i, len, cp);
    if (cp >= 0 && is_white_space(static_cast<char32_t>(cp))) continue;
    if (begin == len) begin = at;
    end = i;
  }
  return begin < end ? text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))
                     : std::string_view();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not text.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace palvorin::dictation
