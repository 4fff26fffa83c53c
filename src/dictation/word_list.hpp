// The built-in German word list with its frequencies, and the lookup of a
// word's frequency in it.
//
// The list is a text built into the program: two "#" lines, then one line per
// word with the word, a tab and its frequency (0 to 255). It is parsed only on
// the first lookup in the process; the lookup table refers to the list's own
// text, so the words are never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorin::dictation {

// The whole built-in list.
std::string_view german_word_list();

// A word-list entry of this frequency or more is everyday German.
inline constexpr std::uint8_t common_word_frequency_threshold = 60;

// Words of a list text to their frequencies. Keys are compared byte for byte
// and point into the text, which must outlive the map.
class WordMap {
 public:
  // Reads the text line by line (a carriage return before the line feed is
  // dropped): lines beginning with "#" and lines without a tab are skipped;
  // the key is the text before the first tab, the value the rest, trimmed,
  // read as 0 to 255 with an optional "+" (anything else counts as 0). A key
  // given twice keeps its later value. A text of 4 GiB or more, or a key of
  // more than 255 bytes, is a broken contract: the built-in list is far
  // smaller and its words have at most 40 bytes.
  explicit WordMap(std::string_view text);

  std::optional<std::uint8_t> find(std::string_view word) const;
  std::size_t size() const { return count_; }
  // Bytes the map holds beyond the text it points into.
  std::size_t memory_bytes() const {
    return slots_.capacity() * sizeof(Slot) + filter_.capacity() * sizeof(std::uint64_t);
  }

 private:
  // An open-addressing slot: where the key starts in the text (plus one, so
  // that 0 marks a free slot), its length and value, and bits of its hash
  // that rule out most other keys without reading the text.
  struct Slot {
    std::uint32_t start = 0;
    std::uint8_t length = 0;
    std::uint8_t value = 0;
    std::uint16_t tag = 0;
  };
  // The slot that holds the key with this hash, or the free slot where it
  // belongs.
  std::size_t slot_of(std::string_view key, std::size_t hash) const;
  // One bit per hash value (modulo its size), set for every key: most words
  // that are not in the list are ruled out by a small table that stays in
  // the processor's cache, without touching the large one.
  std::size_t filter_bit(std::size_t hash) const { return (hash >> 24) & filter_mask_; }

  std::string_view text_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> filter_;
  std::size_t filter_mask_ = 0;
  std::size_t count_ = 0;
};

// A word prepared for many frequency lookups of its parts: its text and its
// lower-case form are kept once, so that the three case forms of any run of
// its characters are views into them, not new texts.
class WordForms {
 public:
  explicit WordForms(std::u32string_view chars);
  std::size_t size() const { return text_at_.size() - 1; }  // in characters
  std::string_view text() const { return text_; }
  std::string_view lower() const { return lower_; }
  // word_frequency of the characters [from, to) of the word.
  std::optional<std::uint8_t> frequency(std::size_t from, std::size_t to) const;

 private:
  std::string text_;                  // UTF-8 of the word
  std::vector<std::uint32_t> text_at_;   // where character i starts in text_
  std::string lower_;                 // UTF-8 of its lower-case form
  std::vector<std::uint32_t> lower_at_;  // where character i's mapping starts in lower_
  mutable std::string capital_;       // room for the third case form
};

// The frequency of a word in the built-in list, trying the word as given, its
// lower-case form and that form with a capital first letter ("PROJEKT",
// "projekt", "Projekt"); the largest of those found. Nothing when none is in
// the list. The first call builds the table, once per process, also when
// several threads ask at the same time.
std::optional<std::uint8_t> word_frequency(std::string_view word);

// The table behind word_frequency, built on first use.
const WordMap& word_map();

}  // namespace palvorin::dictation
