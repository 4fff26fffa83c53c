/*
 * Answers how frequent a German word is, from a list text embedded in the program. WordMap parses
 * that text once into an open-addressing table whose slots point back into it, with a bit filter
 * in front that turns away most absent words. WordForms holds one word as UTF-8 with the byte
 * offset of each character, so that frequency() can look up any run of its characters in three
 * case forms. These lookups go through word_map(), which builds the table on first use and shares
 * it afterwards.
 */
#include "dictation/word_list.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "platform/fatal.hpp"
#include "records/json.hpp"

// The list's bytes, placed in the program by word_list_data.cpp.
extern "C" const char palvorin_word_list_begin[];
extern "C" const char palvorin_word_list_end[];

namespace palvorin::dictation {

namespace {

// Slot::length is a single byte, so a longer key could not be stored. The constructor stops on
// one, and find() can answer at once that it is absent.
constexpr std::size_t kMaxKeyLength = 255;

bool is_plain_ascii(char c) { return c > ' ' && c < 0x7F; }

// 0 to 255 with an optional leading "+"; anything else is 0.
std::uint8_t read_frequency(std::string_view value) {
  // Trimming is only needed when an end is not visible ASCII. Bytes from 0x80 up fail the test
  // whether char is signed or not, so they take the full trim too.
  if (value.empty() || !is_plain_ascii(value.front()) || !is_plain_ascii(value.back())) {
    value = base::trim_white_space(value);
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  unsigned n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so n never exceeds 2559 and a long run of digits cannot overflow.
    // "256" gives 0, not 255.
    if (n > 255) return 0;
  }
  return static_cast<std::uint8_t>(n);
}

std::size_t table_size_for(std::size_t lines) {
  // Doubling from 16 keeps the size a power of two, which the masks in WordMap rely on. 100 lines
  // ask for 200 slots and get 256.
  std::size_t size = 16;
  while (size < 2 * lines) size *= 2;  // at most half full: short probe runs
  return size;
}

}  // namespace

std::string_view german_word_list() {
  return std::string_view(palvorin_word_list_begin,
                          static_cast<std::size_t>(palvorin_word_list_end - palvorin_word_list_begin));
}

WordMap::WordMap(std::string_view text) : text_(text) {
  // Slot::start keeps an offset plus one in 32 bits, so every offset in the text has to fit below
  // that limit.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    platform::fatal("word list too large for its table");
  }
  // The extra one covers a last line without a line feed. Skipped lines count as well, so this is
  // an upper bound on the keys, and slot_of can count on meeting a free slot.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  slots_.resize(table_size_for(lines));
  mask_ = slots_.size() - 1;
  // Eight bits per line: about one word in ten that is not in the list
  // still reaches the large table.
  filter_.resize(slots_.size() * 4 / 64);
  // The filter's bit count is a power of two like the table's size: 16 slots give 64 bits, one
  // word, and a mask of 63.
  filter_mask_ = filter_.size() * 64 - 1;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const std::size_t start = pos;
    // Moved on before the checks below, so that a skipped line cannot hold the loop in place.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, tab);
    if (key.size() > kMaxKeyLength) platform::fatal("word list key too long for its table");
    const std::uint8_t value = read_frequency(line.substr(tab + 1));
    const std::size_t hash = std::hash<std::string_view>{}(key);
    filter_[filter_bit(hash) / 64] |= std::uint64_t{1} << (filter_bit(hash) % 64);
    Slot& slot = slots_[slot_of(key, hash)];
    // A free slot means a new key. For a repeated key only the value changes, so count_ stays the
    // number of different keys.
    if (slot.start == 0) {
      slot = Slot{static_cast<std::uint32_t>(start + 1), static_cast<std::uint8_t>(key.size()), 0,
                  static_cast<std::uint16_t>(hash >> 48)};
      ++count_;
    }
    slot.value = value;
  }
}

// Linear probing from the low bits of the hash, wrapping at the end of the table. It stops because
// the table is at most half full, and since keys are never removed, a free slot proves that the
// key is absent.
std::size_t WordMap::slot_of(std::string_view key, std::size_t hash) const {
  const auto tag = static_cast<std::uint16_t>(hash >> 48);
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.start == 0) return i;
    // Cheapest test first: the tag comes from the top bits of the hash, not the low ones that
    // choose the slot, so the text is seldom read for a different key. The minus one undoes the
    // offset stored plus one.
    if (slot.tag == tag && slot.length == key.size() && text_.compare(slot.start - 1, slot.length, key) == 0) {
      return i;
    }
  }
}

std::optional<std::uint8_t> WordMap::find(std::string_view word) const {
  if (word.size() > kMaxKeyLength) return std::nullopt;
  const std::size_t hash = std::hash<std::string_view>{}(word);
  const std::size_t bit = filter_bit(hash);
  // A clear bit proves absence, because the constructor sets the bit of every key. A set bit may
  // belong to another key, so the table still has to decide.
  if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return std::nullopt;
  const Slot& slot = slots_[slot_of(word, hash)];
  if (slot.start == 0) return std::nullopt;
  return slot.value;
}

const WordMap& word_map() {
  // Built by the first caller; callers arriving meanwhile wait for it.
  static const WordMap map(german_word_list());
  return map;
}

WordForms::WordForms(std::u32string_view chars) {
  text_.reserve(chars.size());
  lower_.reserve(chars.size());
  text_at_.reserve(chars.size() + 1);
  lower_at_.reserve(chars.size() + 1);
  for (char32_t c : chars) {
    text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
    lower_at_.push_back(static_cast<std::uint32_t>(lower_.size()));
    base::append_utf8(text_, c);
    base::append_lower_utf8(lower_, c);
  }
  // A closing offset in each table, so that a run may end at size(). The tables are separate
  // because a lower-case mapping can differ in byte length from its character.
  text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
  lower_at_.push_back(static_cast<std::uint32_t>(lower_.size()));
}

// Needs from <= to <= size(). The call writes to capital_ although it is const, so two threads
// must not share one WordForms object.
std::optional<std::uint8_t> WordForms::frequency(std::size_t from, std::size_t to) const {
  const WordMap& map = word_map();
  const std::string_view as_written(text_.data() + text_at_[from], text_at_[to] - text_at_[from]);
  const std::string_view lower(lower_.data() + lower_at_[from], lower_at_[to] - lower_at_[from]);
  std::optional<std::uint8_t> best = map.find(as_written);
  const auto consider = [&](std::string_view candidate) {
    // An entry with frequency 0 still counts as found, which differs from no entry at all.
    if (auto f = map.find(candidate); f && (!best || *f > *best)) best = f;
  };
  if (lower != as_written) consider(lower);
  if (lower.empty()) return best;
  // The lower-case form with its first character in upper case.
  capital_.clear();
  std::size_t first = 1;
  if (static_cast<unsigned char>(lower[0]) < 0x80) {
    capital_.push_back(lower[0] >= 'a' && lower[0] <= 'z' ? static_cast<char>(lower[0] - 32) : lower[0]);
  } else {
    first = base::utf8_sequence_length(lower, 0);
    // The mapping to upper case yields a sequence, so all of its characters are appended.
    for (char32_t c : base::upper_chars(base::text_to_chars(lower.substr(0, first)).front()))
      base::append_utf8(capital_, c);
  }
  capital_.append(lower.substr(first));
  if (capital_ != as_written && capital_ != lower) consider(capital_);
  return best;
}

std::optional<std::uint8_t> word_frequency(std::string_view word) {
  const WordForms forms(base::text_to_chars(word));
  return forms.frequency(0, forms.size());
}

}  // namespace palvorin::dictation
