// The keyboard layout of an X server for the shortcut texts and labels.
#include <X11/keysym.h>

#include <mutex>

#include "platform/desktop.hpp"
#include "platform/linux/x11_keymap.hpp"

namespace palvorin::platform {

namespace {

// The virtual key of a letter or digit symbol; 0 for any other symbol.
std::uint32_t letter_or_digit_key(KeySym symbol) {
  if (symbol >= XK_a && symbol <= XK_z) return 'A' + static_cast<std::uint32_t>(symbol - XK_a);
  if (symbol >= XK_A && symbol <= XK_Z) return 'A' + static_cast<std::uint32_t>(symbol - XK_A);
  if (symbol >= XK_0 && symbol <= XK_9) return '0' + static_cast<std::uint32_t>(symbol - XK_0);
  return 0;
}

class X11KeyLayout final : public KeyLayout {
 public:
  explicit X11KeyLayout(Display* display) : display_(display) {}
  ~X11KeyLayout() override { XCloseDisplay(display_); }

  std::uint32_t virtual_key_of_scan(std::uint32_t scan) const override {
    const LayoutKey* row = layout_key_by_scan(scan);
    if (row == nullptr) return 0;
    std::lock_guard lock(mu_);
    const auto map = x11::Keymap::load(display_);
    if (!map) return 0;
    const KeyCode key = map->key_at(row->code);
    if (key == 0) return 0;
    // A key that types a letter, or a digit with or without Shift, is that
    // letter's or digit's key; any other key keeps its position's key.
    if (const std::uint32_t vk = letter_or_digit_key(map->symbol(key, 0))) return vk;
    const std::uint32_t shifted = letter_or_digit_key(map->symbol(key, 1));
    if (shifted >= '0' && shifted <= '9') return shifted;
    return row->vk;
  }

  std::uint32_t character_of_virtual_key(std::uint32_t vk) const override {
    const LayoutKey* row = layout_key_by_vk(vk);
    if (row == nullptr) return 0;
    std::lock_guard lock(mu_);
    const auto map = x11::Keymap::load(display_);
    if (!map) return 0;
    const bool letter_or_digit = (vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9');
    const KeyCode key =
        letter_or_digit
            ? map->key_typing(vk >= 'A' && vk <= 'Z' ? XK_a + (vk - 'A') : XK_0 + (vk - '0'))
            : map->key_at(row->code);
    return key == 0 ? 0 : x11::character_of(map->symbol(key, 0));
  }

 private:
  mutable std::mutex mu_;
  Display* display_;
};

// A desktop without an X server: no key is known.
class NoKeyLayout final : public KeyLayout {
 public:
  std::uint32_t virtual_key_of_scan(std::uint32_t) const override { return 0; }
  std::uint32_t character_of_virtual_key(std::uint32_t) const override { return 0; }
};

}  // namespace

std::expected<std::unique_ptr<KeyLayout>, std::string> open_x11_key_layout(
    const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return std::unexpected(std::string("Keine Verbindung zum X-Server."));
  return std::make_unique<X11KeyLayout>(display);
}

std::unique_ptr<KeyLayout> open_desktop_key_layout() {
  if (auto layout = open_x11_key_layout(nullptr)) return std::move(*layout);
  return std::make_unique<NoKeyLayout>();
}

}  // namespace palvorin::platform
