#include "service/text_cleanup.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "records/json.hpp"

namespace palvorin::service {

namespace {

using base::chars_to_text;
using base::is_white_space;
using base::lower_chars;
using base::text_to_chars;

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
  while (a < b && base::is_white_space(s[a])) ++a;
  while (b > a && base::is_white_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string trim_text(std::string_view text) {
  return base::chars_to_text(trim_chars(base::text_to_chars(text)));
}

using base::append_utf8;

// Builds a text from characters given one at a time, turning every run of
// white space between two words into one space and dropping it at the ends.
class WordJoiner {
 public:
  explicit WordJoiner(std::size_t capacity) { out_.reserve(capacity); }
  void put(char32_t c) {
    if (base::is_white_space(c)) {
      pending_space_ = !out_.empty();
      return;
    }
    if (pending_space_) out_.push_back(' ');
    pending_space_ = false;
    base::append_utf8(out_, c);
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
  bool operator()(char32_t c) const { return !base::is_white_space(c); }
};
struct OutsideCaptionSet {
  bool operator()(char32_t c) const {
    return !((c >= U'A' && c <= U'Z') || c == U' ' || c == U'_');
  }
};

constexpr std::array<std::u32string_view, 14> kNoiseWords = {
    U"musik",     U"music",        U"applaus", U"applause", U"lachen",    U"laughter",
    U"räuspern",  U"stille",       U"silence", U"geräusch", U"geräusche", U"hintergrundgeräusche",
    U"no speech", U"keine sprache"};

constexpr std::size_t longest_noise_word() {
  std::size_t n = 0;
  for (auto w : kNoiseWords) n = std::max(n, w.size());
  return n;
}

constexpr std::size_t kMaxStarInner = 30;

}  // namespace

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
    if (auto pair = split_fixup_line(text.substr(start, end - start)))
      pairs.push_back(std::move(*pair));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::vector<std::string> pick_vocabulary_hints(const std::vector<FixupPair>& pairs) {
  std::vector<std::string> hints;
  for (const auto& pair : pairs) {
    if (hints.size() == kMaxHints) break;
    const std::u32string right(trim_chars(base::text_to_chars(pair.right)));
    if (right.empty() || right.size() > kMaxHintChars) continue;
    std::string hint = base::chars_to_text(right);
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
      current = base::text_to_chars(text);
      compare = comparison_copy(current);
      decoded = true;
    }
    const std::u32string pattern = base::lower_chars(base::text_to_chars(pair.wrong));
    std::size_t hit = compare.find(pattern);
    if (hit == std::u32string::npos) continue;
    const std::u32string right = base::text_to_chars(pair.right);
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
  return changed ? base::chars_to_text(current) : std::string(text);
}

std::string strip_noise_annotations(std::string_view text) {
  const std::u32string s = base::text_to_chars(text);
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
    while (base::is_white_space(s[b - 1])) --b;
    const std::u32string lower = base::lower_chars(std::u32string_view(s).substr(a, b - a));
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

}  // namespace palvorin::service
