#include "dictation/words.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "dictation/text.hpp"
#include "dictation/word_list.hpp"

namespace palvorin::dictation {

namespace {

constexpr std::size_t kMinTokenChars = 3;
constexpr std::size_t kMaxTokenChars = 40;
constexpr std::size_t kMinLeftPart = 3;
constexpr std::size_t kMinRightPart = 4;

// Compared with the lower-case form of a word.
constexpr std::array<std::string_view, 38> kEverydayWords = {
    "feedback", "call",     "calls",     "mail",       "mails",  "office",  "laptop",
    "deadline", "deadlines", "update",   "updates",    "meeting", "meetings", "email",
    "e-mails",  "chat",     "chats",     "link",       "links",  "team",    "teams",
    "workshop", "termin",   "termine",   "okay",       "homeoffice", "online", "offline",
    "slide",    "slides",   "tool",      "tools",      "app",    "apps",    "kundin",
    "kundinnen", "kollegin", "kolleginnen"};

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// An ASCII letter, or from U+00AA on a Unicode alphabetic character.
bool is_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0xAA && is_alphabetic(c)); }

// "A" to "Z", or from U+00C0 on a character with the upper-case property.
bool is_capital(char32_t c) {
  return (c >= U'A' && c <= U'Z') ||
         (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0);
}

bool inner_uppercase(std::u32string_view w) {
  return w.size() > 1 && std::any_of(w.begin() + 1, w.end(), is_capital);
}

bool special_form(std::u32string_view w) {
  if (inner_uppercase(w)) return true;
  const bool digit = std::any_of(w.begin(), w.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
  return digit && std::any_of(w.begin(), w.end(), is_letter);
}

bool listed(std::u32string_view chars) { return word_frequency(chars_to_text(chars)).has_value(); }

bool common_word(std::u32string_view w) {
  const std::string lower = chars_to_text(lower_chars(w));
  if (std::find(kEverydayWords.begin(), kEverydayWords.end(), lower) != kEverydayWords.end()) return true;
  if (auto f = word_frequency(chars_to_text(w)); f && *f >= kCommonWordFrequency) return true;
  if (inner_uppercase(w)) return false;
  const std::size_t n = w.size();
  for (std::size_t i = kMinLeftPart; i + kMinRightPart <= n; ++i) {
    if (!listed(w.substr(i))) continue;
    const std::u32string_view left = w.substr(0, i);
    if (listed(left)) return true;
    // A linking letter between the parts, as in "Rechnungsadresse".
    if ((left.back() == U's' || left.back() == U'n') && left.size() - 1 >= kMinLeftPart &&
        listed(left.substr(0, left.size() - 1))) {
      return true;
    }
  }
  return false;
}

struct Token {
  std::u32string_view chars;
  bool starts_sentence = false;
};

// A piece after which the next word starts a sentence.
bool ends_sentence(std::u32string_view piece) {
  if (piece.empty()) return false;
  const char32_t last = piece.back();
  if (last == U'.' || last == U'!' || last == U'?' || last == U':') return true;
  return piece.size() >= 2 && last == U'"' && (piece[piece.size() - 2] == U'.' || piece[piece.size() - 2] == U'?');
}

// The words of a text: pieces between white space, trimmed of every character
// that is neither a letter nor a digit. The sentence flag looks at the whole
// piece before, also when that piece gave no word.
std::vector<Token> cut_tokens(std::u32string_view text) {
  std::vector<Token> tokens;
  std::u32string_view previous;
  bool first = true;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_white_space(text[j])) ++j;
    if (j == i) break;
    const std::u32string_view piece = text.substr(i, j - i);
    std::size_t a = 0, b = piece.size();
    while (a < b && !is_alphanumeric(piece[a])) ++a;
    while (b > a && !is_alphanumeric(piece[b - 1])) --b;
    if (b > a) tokens.push_back({piece.substr(a, b - a), first || ends_sentence(previous)});
    previous = piece;
    first = false;
    i = j;
  }
  return tokens;
}

// The key of a word in the sets and counts below: its lower-case form.
std::string key_of(std::u32string_view word) { return chars_to_text(lower_chars(word)); }

bool worth_proposing(const Token& t) {
  const std::u32string_view w = t.chars;
  if (w.size() < kMinTokenChars || w.size() > kMaxTokenChars) return false;
  if (!is_letter(w.front())) return false;
  return special_form(w) || (is_capital(w.front()) && !t.starts_sentence);
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_inner_uppercase(std::string_view word) { return inner_uppercase(text_to_chars(word)); }
bool has_special_form(std::string_view word) { return special_form(text_to_chars(word)); }
bool is_common_word(std::string_view word) { return common_word(text_to_chars(word)); }

std::vector<std::string> suggest_own_words(std::string_view fixups,
                                           const std::vector<std::string>& ignored_words,
                                           const records::History& history) {
  std::unordered_set<std::string> known;
  for (const auto& hint : pick_vocabulary_hints(parse_fixups(fixups))) {
    known.insert(lower_text(trim_white_space(hint)));
  }
  for (const auto& word : ignored_words) known.insert(lower_text(trim_white_space(word)));

  struct Counted {
    std::string spelling;
    std::size_t count = 0;
  };
  std::vector<Counted> counted;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const auto& entry : history) {
    const std::u32string text = text_to_chars(entry.text);
    std::unordered_set<std::string> in_this_entry;
    for (const Token& token : cut_tokens(text)) {
      if (!worth_proposing(token)) continue;
      std::string key = key_of(token.chars);
      if (known.contains(key) || !in_this_entry.insert(key).second) continue;
      if (common_word(token.chars)) continue;
      auto [it, fresh] = index_of.try_emplace(std::move(key), counted.size());
      if (fresh) {
        counted.push_back({chars_to_text(token.chars), 1});
      } else {
        ++counted[it->second].count;
      }
    }
  }
  std::erase_if(counted, [](const Counted& c) { return c.count < 2; });
  std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.spelling < b.spelling;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < counted.size() && i < kMaxSuggestions; ++i) out.push_back(std::move(counted[i].spelling));
  return out;
}

}  // namespace palvorin::dictation
