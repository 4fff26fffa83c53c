// Keyboard layouts in memory: a table of scan codes to virtual keys and of
// virtual keys to characters.
#pragma once

#include <cstdint>
#include <map>

#include "platform/desktop.hpp"

namespace palvorin::platform::fake {

class FakeKeyLayout final : public KeyLayout {
 public:
  // The US layout of the alphanumeric block.
  static FakeKeyLayout us();
  // The German layout (QWERTZ) of the alphanumeric block: Y and Z swapped,
  // ß, ü, +, #, ö, ä, ^ (dead), ´ (dead) and - on the US punctuation keys.
  static FakeKeyLayout german();

  std::uint32_t virtual_key_of_scan(std::uint32_t scan) const override;
  std::uint32_t character_of_virtual_key(std::uint32_t vk) const override;

  // Scripts one scan code or one character (0 removes the answer).
  void set_scan(std::uint32_t scan, std::uint32_t vk) { scans_[scan] = vk; }
  void set_character(std::uint32_t vk, std::uint32_t ch) { chars_[vk] = ch; }

 private:
  std::map<std::uint32_t, std::uint32_t> scans_;
  std::map<std::uint32_t, std::uint32_t> chars_;
};

}  // namespace palvorin::platform::fake
