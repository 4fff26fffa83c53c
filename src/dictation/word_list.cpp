#include "dictation/word_list.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "dictation/text.hpp"
#include "platform/fatal.hpp"

// The list's bytes, placed in the program by word_list_data.cpp.
extern "C" const char palvorin_word_list_begin[];
extern "C" const char palvorin_word_list_end[];

namespace palvorin::dictation {

namespace {

constexpr std::uint32_t kMaxKeyLength = (1u << 24) - 1;

bool is_plain_ascii(char c) { return c > ' ' && c < 0x7F; }

// 0 to 255 with an optional leading "+"; anything else is 0.
std::uint8_t read_frequency(std::string_view value) {
  if (value.empty() || !is_plain_ascii(value.front()) || !is_plain_ascii(value.back())) {
    value = trim_white_space(value);
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  unsigned n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return 0;
  }
  return static_cast<std::uint8_t>(n);
}

std::size_t table_size_for(std::size_t lines) {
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
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    platform::fatal("word list too large for its table");
  }
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  slots_.resize(table_size_for(lines));
  mask_ = slots_.size() - 1;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const std::size_t start = pos;
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, tab);
    if (key.size() > kMaxKeyLength) platform::fatal("word list key too long for its table");
    const std::uint8_t value = read_frequency(line.substr(tab + 1));
    Slot& slot = slots_[slot_of(key)];
    if (slot.start == 0) {
      slot.start = static_cast<std::uint32_t>(start + 1);
      ++count_;
    }
    slot.length_value = static_cast<std::uint32_t>(key.size()) << 8 | value;
  }
}

std::string_view WordMap::key_of(const Slot& slot) const {
  return text_.substr(slot.start - 1, slot.length_value >> 8);
}

std::size_t WordMap::slot_of(std::string_view key) const {
  std::size_t i = std::hash<std::string_view>{}(key) & mask_;
  while (slots_[i].start != 0 && key_of(slots_[i]) != key) i = (i + 1) & mask_;
  return i;
}

std::optional<std::uint8_t> WordMap::find(std::string_view word) const {
  const Slot& slot = slots_[slot_of(word)];
  if (slot.start == 0) return std::nullopt;
  return static_cast<std::uint8_t>(slot.length_value & 0xFF);
}

const WordMap& german_word_map() {
  // Built by the first caller; callers arriving meanwhile wait for it.
  static const WordMap map(german_word_list());
  return map;
}

std::optional<std::uint8_t> word_frequency(std::string_view word) {
  const WordMap& map = german_word_map();
  std::optional<std::uint8_t> best = map.find(word);
  const auto consider = [&](std::string_view candidate) {
    if (auto f = map.find(candidate); f && (!best || *f > *best)) best = f;
  };
  std::u32string lower = lower_chars(text_to_chars(word));
  consider(chars_to_text(lower));
  if (!lower.empty()) {
    std::u32string capital = upper_chars(lower.front());
    capital.append(lower, 1);
    consider(chars_to_text(capital));
  }
  return best;
}

}  // namespace palvorin::dictation
