// The desktop session around the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palvorin::platform {

// What the current keyboard layout makes of the keys. Keys are named by the
// virtual-key codes of the Windows layouts, in which the shortcut rules are
// written: letters and digits by their upper-case character (0x41 'A',
// 0x31 '1'), punctuation by 0xBA to 0xC0 and 0xDB to 0xDF; scan codes are
// those of scan code set 1 (0x1E for the key in the A position).
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  // The virtual key that the current layout gives for a scan code; 0 for none.
  virtual std::uint32_t virtual_key_of_scan(std::uint32_t scan) const = 0;
  // The character that the current layout gives for a virtual key, 0 for
  // none; a dead key answers its character with bit 31 set.
  virtual std::uint32_t character_of_virtual_key(std::uint32_t vk) const = 0;
};

// One key of the alphanumeric block of a US keyboard: its UI Events code, its
// scan code (set 1), its virtual key on the US layout and the character shown
// when the current layout has none for it.
struct LayoutKey {
  std::string_view code;
  std::uint32_t scan;
  std::uint32_t vk;
  char32_t fallback;
};

// The 47 keys: KeyA to KeyZ, Digit1 to Digit0, then the eleven punctuation keys.
std::span<const LayoutKey> layout_keys();
// The row of a code value, a scan code or a virtual key; nullptr for none.
const LayoutKey* layout_key_by_code(std::string_view code);
const LayoutKey* layout_key_by_scan(std::uint32_t scan);
const LayoutKey* layout_key_by_vk(std::uint32_t vk);

// The layout of the X server named by `display_name` (nullptr: $DISPLAY),
// read afresh at every question, so that a layout switched while the program
// runs is answered at once. Letters and digits are found by the symbol they
// type (on a German keyboard the virtual key Z is the key that types "z"),
// every other key by its position; the character is what that key types
// without modifiers. Fails with a German text when no X server answers.
std::expected<std::unique_ptr<KeyLayout>, std::string> open_x11_key_layout(
    const char* display_name);

// The layout of this desktop session; without an X server, a layout that
// knows no key (labels then show the US characters).
std::unique_ptr<KeyLayout> open_desktop_key_layout();

// What the clipboard holds.
enum class ClipboardContent {
  Empty,    // nobody owns it
  Text,     // its owner offers text
  Other,    // its owner offers only something else (an image, files)
  Unknown,  // its owner did not answer in time
};

// The window that has the keyboard focus, as the window manager reports it.
struct ForegroundWindow {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;  // none when the window does not say
  std::string executable;            // full path of the process image; "" when unknown
  std::string title;                 // "" when it has none
  std::string window_class;          // the class part of its class hint; "" when none
  bool own = false;                  // one of this program's windows
};

// The clipboard, simulated key chords and the window in front.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The clipboard's text; none when it holds no text, cannot be read or its
  // owner does not answer within about half a second.
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual ClipboardContent clipboard_content() = 0;
  // Makes this program the clipboard's owner with `text`; false when the
  // clipboard could not be taken.
  virtual bool set_clipboard_text(std::string_view text) = 0;
  // Leaves the clipboard without an owner; false when that failed.
  virtual bool clear_clipboard() = 0;
  // A number that changes whenever the clipboard gets a new owner or
  // content, including through this program.
  virtual std::uint64_t clipboard_sequence() = 0;
  // Control (with Shift when asked) and the key that types `character` on
  // the current layout, sent to the focused window once the keys the user
  // still holds are let go (waited for a bounded time; modifiers still held
  // then are released first). True when every step went through; Control is
  // let go on every path.
  virtual bool send_key_chord(char32_t character, bool with_shift) = 0;
  // Shift and Insert, sent the same way.
  virtual bool send_shift_insert() = 0;
  // The PRIMARY selection (the text last selected anywhere): its text, read
  // like the clipboard's; this program's text put there (false when it could
  // not be taken); and giving it up when this program holds it.
  virtual std::optional<std::string> primary_text() = 0;
  virtual bool set_primary_text(std::string_view text) = 0;
  virtual void release_primary() = 0;
  // The text selected in `window`: the PRIMARY selection, taken only when
  // its owner belongs to the same client as the window (or to its process),
  // and answered within about a quarter second. None otherwise; the
  // clipboard is never touched.
  virtual std::optional<std::string> selected_text(const ForegroundWindow& window) = 0;
  // None when no window has the focus or the window manager does not say.
  virtual std::optional<ForegroundWindow> foreground_window() = 0;
  // The program's own windows, so that the window in front can be told apart.
  virtual void add_own_window(std::uint64_t id) = 0;
  virtual void remove_own_window(std::uint64_t id) = 0;
  // When this program owns the clipboard, a detached child process keeps
  // serving its text after the program ends, until another program takes
  // the clipboard. Gives the child's process id, none when there was nothing
  // to keep.
  virtual std::optional<int> keep_clipboard_after_exit() = 0;
};

// The desktop of the X server named by `display_name` (nullptr: $DISPLAY).
// Fails with a German text when no X server answers or it lacks the input
// simulation or clipboard change extensions.
std::expected<std::unique_ptr<Desktop>, std::string> open_x11_desktop(const char* display_name);

// The desktop of this session; without an X server, one where the clipboard
// is unreachable, chords fail and no window is in front.
std::unique_ptr<Desktop> open_desktop();

}  // namespace palvorin::platform
