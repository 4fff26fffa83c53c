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
#include <string_view>
#include <vector>

namespace palvorin::dictation {

// The whole built-in list.
std::string_view german_word_list();

// A word-list entry of this frequency or more is everyday German.
inline constexpr std::uint8_t kCommonWordFrequency = 60;

// Words of a list text to their frequencies. Keys are compared byte for byte
// and point into the text, which must outlive the map.
class WordMap {
 public:
  // Reads the text line by line (a carriage return before the line feed is
  // dropped): lines beginning with "#" and lines without a tab are skipped;
  // the key is the text before the first tab, the value the rest, trimmed,
  // read as 0 to 255 with an optional "+" (anything else counts as 0). A key
  // given twice keeps its later value. A text of 4 GiB or more, or a key of
  // 16 MiB or more, is a broken contract: the built-in list is far smaller.
  explicit WordMap(std::string_view text);

  std::optional<std::uint8_t> find(std::string_view word) const;
  std::size_t size() const { return count_; }
  // Bytes the map holds beyond the text it points into.
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  // An open-addressing slot: where the key starts in the text (plus one, so
  // that 0 marks a free slot) and the key's length and value packed as
  // length << 8 | value.
  struct Slot {
    std::uint32_t start = 0;
    std::uint32_t length_value = 0;
  };
  std::string_view key_of(const Slot& slot) const;
  // The slot that holds `key`, or the free slot where it belongs.
  std::size_t slot_of(std::string_view key) const;

  std::string_view text_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// The frequency of a word in the built-in list, trying the word as given, its
// lower-case form and that form with a capital first letter ("PROJEKT",
// "projekt", "Projekt"); the largest of those found. Nothing when none is in
// the list. The first call builds the table, once per process, also when
// several threads ask at the same time.
std::optional<std::uint8_t> word_frequency(std::string_view word);

// The table behind word_frequency, built on first use.
const WordMap& german_word_map();

}  // namespace palvorin::dictation
