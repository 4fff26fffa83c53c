/*
 * Finds terms in the dictation history that look like the user's own. Each entry is cut into
 * words, those with a telling shape are kept, known and everyday words are dropped, and the rest
 * are counted by the number of entries they occur in. The public tests on UTF-8 strings convert
 * their word to characters and then run the same internal checks, so both paths judge a word
 * alike. Everyday words are recognised through the built-in word list, also as compounds of two
 * listed words.
 */
#include "dictation/words.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "dictation/word_list.hpp"
#include "service/text_cleanup.hpp"

namespace palvorin::dictation {

namespace {

// These four limits count characters, not UTF-8 bytes. The two part lengths mean that a word needs
// at least 7 characters to be split.
constexpr std::size_t kMinTokenChars = 3;
constexpr std::size_t kMaxTokenChars = 40;
constexpr std::size_t kMinLeftPart = 3;
constexpr std::size_t kMinRightPart = 4;

// Compared with the lower-case form of a word.
constexpr std::array<std::string_view, 38> everyday_words = {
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
  // The size test comes first because begin() + 1 would lie past the end of an empty word.
  return w.size() > 1 && std::any_of(w.begin() + 1, w.end(), is_capital);
}

bool special_form(std::u32string_view w) {
  if (inner_uppercase(w)) return true;
  const bool digit = std::any_of(w.begin(), w.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
  return digit && std::any_of(w.begin(), w.end(), is_letter);
}

// Both arguments must describe the same word, as the indexes into w are also used as character
// positions in forms. The checks run from the cheapest to the dearest.
bool common_word(const WordForms& forms, std::u32string_view w) {
  if (std::find(everyday_words.begin(), everyday_words.end(), forms.lower()) != everyday_words.end()) return true;
  const std::size_t n = forms.size();
  if (auto f = forms.frequency(0, n); f && *f >= common_word_frequency_threshold) return true;
  // Placed after the lookup of the whole word, so a word with an inner capital can still be common
  // if the list itself holds it.
  if (inner_uppercase(w)) return false;
  // Tries each split into [0, i) and [i, n). "Projektplan" has 11 characters, so i runs from 3 to
  // 7, and 7 gives "Projekt" and "plan". The bound is written as a sum because n - kMinRightPart
  // would wrap around for very short words.
  for (std::size_t i = kMinLeftPart; i + kMinRightPart <= n; ++i) {
    // The right part is the same with or without a linking letter, so one failed lookup rules out
    // both variants. Any listed frequency will do for a part; the threshold applies to whole words
    // only.
    if (!forms.frequency(i, n)) continue;
    // In "Rechnungsadresse" with i = 9 the left part is first tried as "Rechnungs"; the next test
    // drops the "s" and looks up "Rechnung".
    if (forms.frequency(0, i)) return true;
    // A linking letter between the parts, as in "Rechnungsadresse".
    if ((w[i - 1] == U's' || w[i - 1] == U'n') && i - 1 >= kMinLeftPart && forms.frequency(0, i - 1)) return true;
  }
  return false;
}

struct Token {
  // A view into the text given to cut_tokens, which must outlive the token.
  std::u32string_view chars;
  bool starts_sentence = false;
};

// A piece after which the next word starts a sentence.
bool ends_sentence(std::u32string_view piece) {
  if (piece.empty()) return false;
  const char32_t last = piece.back();
  // Only the last character decides, so an abbreviation such as "z.B." also counts as an end, and
  // a capital on the word after it tells nothing.
  if (last == U'.' || last == U'!' || last == U'?' || last == U':') return true;
  // Looks one character behind a straight closing quote, since the quote hides the mark that ended
  // the sentence.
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
    while (i < text.size() && base::is_white_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !base::is_white_space(text[j])) ++j;
    // Only white space was left, so there is no further piece.
    if (j == i) break;
    const std::u32string_view piece = text.substr(i, j - i);
    // Trims from the two ends only, so marks inside a word stay: "(KI-Modell)," becomes
    // "KI-Modell". A piece without any letter or digit ends with a == b and gives no token.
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

bool worth_proposing(const Token& t) {
  const std::u32string_view w = t.chars;
  if (w.size() < kMinTokenChars || w.size() > kMaxTokenChars) return false;
  // A token may begin with a digit after trimming; "3D-Druck" is turned away here.
  if (!is_letter(w.front())) return false;
  // At the start of a sentence any word is capitalised, so a capital counts only elsewhere. A
  // special form such as "B2B" counts in both places.
  return special_form(w) || (is_capital(w.front()) && !t.starts_sentence);
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_inner_uppercase(std::string_view word) {
  return inner_uppercase(base::text_to_chars(word));
}
bool has_special_form(std::string_view word) {
  return special_form(base::text_to_chars(word));
}
bool is_common_word(std::string_view word) {
  // Kept in a variable because both arguments of common_word read the same characters.
  const std::u32string chars = base::text_to_chars(word);
  return common_word(WordForms(chars), chars);
}

std::vector<std::string> suggest_own_words(std::string_view fixups,
                                           const std::vector<std::string>& ignored_words,
                                           const records::History& history) {
  // Holds lower-case forms, as the token keys below do, so a known word matches in whatever case
  // it was dictated.
  std::unordered_set<std::string> known;
  for (const auto& hint : service::pick_vocabulary_hints(service::parse_fixups(fixups))) {
    known.insert(base::lower_text(base::trim_white_space(hint)));
  }
  for (const auto& word : ignored_words)
    known.insert(base::lower_text(base::trim_white_space(word)));

  struct Counted {
    std::string spelling;
    // Entries that hold the word, not single occurrences.
    std::size_t count = 0;
  };
  std::vector<Counted> counted;
  // Maps a lower-case key to a position in counted. Positions stay valid while the vector grows,
  // where pointers would not; they are no longer used once entries are erased.
  std::unordered_map<std::string, std::size_t> index_of;
  std::unordered_map<std::string, bool> common_by_spelling;
  for (const auto& entry : history) {
    // The tokens are views into this string, so it has to live through the loop over them.
    const std::u32string text = base::text_to_chars(entry.text);
    std::unordered_set<std::string> in_this_entry;
    for (const Token& token : cut_tokens(text)) {
      if (!worth_proposing(token)) continue;
      // Keyed by the lower-case form.
      const WordForms forms(token.chars);
      std::string key(forms.lower());
      // A word said three times in one entry adds one to its count. The key is marked before the
      // test for common words, so the first spelling in an entry decides for that entry.
      if (known.contains(key) || !in_this_entry.insert(key).second) continue;
      // The test depends on the spelling only, and names recur in a history.
      auto [verdict, first_time] = common_by_spelling.try_emplace(std::string(forms.text()), false);
      // Cached under the exact spelling and not the key, because an inner capital rules out
      // splitting: two spellings of one word can get different verdicts.
      if (first_time) verdict->second = common_word(forms, token.chars);
      if (verdict->second) continue;
      // counted.size() is the position that the push_back below will fill, so map and vector stay
      // in step.
      auto [it, fresh] = index_of.try_emplace(std::move(key), counted.size());
      if (fresh) {
        counted.push_back({std::string(forms.text()), 1});
      } else {
        ++counted[it->second].count;
      }
    }
  }
  std::erase_if(counted, [](const Counted& c) { return c.count < 2; });
  // Counts of 3, 5 and 3 come out as 5, 3, 3, so the limit below cuts off the least frequent
  // words.
  std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.spelling < b.spelling;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < counted.size() && i < kMaxSuggestions; ++i) out.push_back(std::move(counted[i].spelling));
  return out;
}

}  // namespace palvorin::dictation
