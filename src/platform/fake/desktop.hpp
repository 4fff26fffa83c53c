// Keyboard layouts in memory: a table of scan codes to virtual keys and of
// virtual keys to characters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// A clipboard, key chords and a window in front in memory. The clipboard holds
// a text, something else or nothing; every change counts up its sequence.
// The clipboard may be used from several threads; `on_chord` runs under its
// lock and may use it too.
class FakeDesktop final : public Desktop {
 public:
  struct Chord {
    char32_t character;
    bool with_shift;
    bool operator==(const Chord&) const = default;
  };
  // The character under which Shift+Insert is recorded as a chord.
  static constexpr char32_t kInsert = U'\u2380';
  // The PRIMARY selection and the window that holds it (0: this program).
  struct Primary {
    std::string text;
    std::uint64_t owner = 0;
    bool operator==(const Primary&) const = default;
  };

  std::optional<std::string> clipboard_text() override;
  ClipboardContent clipboard_content() override;
  bool set_clipboard_text(std::string_view text) override;
  bool clear_clipboard() override;
  std::uint64_t clipboard_sequence() override;
  bool send_key_chord(char32_t character, bool with_shift) override;
  bool send_shift_insert() override;
  std::optional<std::string> primary_text() override;
  bool set_primary_text(std::string_view text) override;
  void release_primary() override;
  std::optional<std::string> selected_text(const ForegroundWindow& window) override;
  std::optional<ForegroundWindow> foreground_window() override;
  void add_own_window(std::uint64_t id) override;
  void remove_own_window(std::uint64_t id) override;
  std::optional<int> keep_clipboard_after_exit() override { return std::nullopt; }

  // Another program copies: a text, or something that is not text.
  void copy_text(std::string text);
  void copy_other();
  // The clipboard's owner stops answering.
  void hang_owner();

  std::optional<ForegroundWindow> front;
  std::optional<Primary> primary;
  bool refuse_clipboard = false;
  bool refuse_chords = false;
  // Runs after every chord that went through (the application's answer).
  std::function<void(const Chord&)> on_chord;
  std::vector<Chord> chords;

 private:
  std::recursive_mutex mu_;
  ClipboardContent content_ = ClipboardContent::Empty;
  std::string text_;
  std::uint64_t sequence_ = 0;
  std::set<std::uint64_t> own_;
};

}  // namespace palvorin::platform::fake
