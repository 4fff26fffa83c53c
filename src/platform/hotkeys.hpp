// Global shortcuts: the text form the settings keep, and the registration of
// a shortcut with the desktop so that its presses reach the program from any
// application.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::platform {

// Modifier bits of a shortcut.
enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
  kMeta = 16,
};

// A set of modifiers and one key, the key given by its UI Events code value
// ("KeyA", "Digit1", "Space", "F5", "Numpad7"). Two shortcuts are the same
// when both are equal.
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string code;
  bool has(Modifier m) const { return (modifiers & m) != 0; }
  bool operator==(const Shortcut&) const = default;
};

enum class HotkeyFailure {
  DoesNotParse,  // the text is not a shortcut
  Taken,         // another program holds the shortcut
  Failed,        // any other refusal of the desktop
};

struct HotkeyError {
  HotkeyFailure kind;
  std::string detail;  // what the desktop said, for diagnosis
};

// Reads the text form of a shortcut: words joined by "+", any case, blanks
// around a word ignored. Modifier words: "shift"; "control" or "ctrl"; "alt"
// or "option"; "super", "cmd" or "command"; "meta". Exactly one key word: a
// code value ("KeyA", "Digit1", "BracketLeft", "Space", "F5", "Numpad7",
// "ArrowUp", …), a single letter, digit or punctuation character of the US
// layout, or one of "Esc", "Return", "Up", "Down", "Left", "Right". Fails
// with DoesNotParse.
std::expected<Shortcut, HotkeyError> parse_shortcut(std::string_view text);

// The canonical text of a shortcut: "shift+", "control+", "alt+", "super+"
// for the modifiers held, in this order, then the key's code value. Other
// modifiers are not written.
std::string shortcut_text(const Shortcut& shortcut);

enum class KeyState { Pressed, Released };

// Receives the presses and releases of registered shortcuts.
using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;

// The desktop's global-shortcut facility. Each registered shortcut reports
// one press when it goes down (keys the system repeats while it is held are
// not reported) and one release when its key comes up, whichever modifiers
// were let go first.
class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  // Fails with Taken when another program holds the shortcut, with Failed
  // when the desktop refuses it otherwise (or has no key for it).
  virtual std::expected<void, HotkeyError> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, HotkeyError> unregister_shortcut(const Shortcut& shortcut) = 0;
  // The handler runs on the facility's own thread, one event at a time; it
  // may register and unregister shortcuts but should return quickly. Events
  // before the first handler is set are dropped.
  virtual void set_handler(ShortcutHandler handler) = 0;
};

// The global shortcuts of the X server named by `display_name` (nullptr:
// $DISPLAY), served by a connection and a thread of their own. Fails with a
// German text when no X server answers.
std::expected<std::unique_ptr<Hotkeys>, std::string> open_x11_hotkeys(const char* display_name);

// The global shortcuts of this desktop session: the X server of $DISPLAY, or,
// when there is none (a console, a Wayland session without X), a facility
// that refuses every registration as Failed with the reason.
std::unique_ptr<Hotkeys> open_desktop_hotkeys();

}  // namespace palvorin::platform
