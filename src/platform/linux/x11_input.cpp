/*
 * Plays key chords through the XTEST extension by turning symbols into the key codes of the
 * current mapping. The two public senders return false before any event goes out if a symbol they
 * need has no key. Otherwise both go through send_keys, which compares the keys held down with the
 * modifier map to decide what to wait for and what to release.
 */
#include "platform/linux/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <iterator>
#include <set>
#include <thread>

namespace palvorin::platform::x11 {

namespace {

std::set<KeyCode> modifier_keys(Display* display) {
  std::set<KeyCode> keys;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return keys;
  // The map is a flat table of eight modifiers with max_keypermod slots each; 0 marks an unused
  // slot and is no key.
  for (int i = 0; i < 8 * map->max_keypermod; ++i)
    if (map->modifiermap[i] != 0) keys.insert(map->modifiermap[i]);
  XFreeModifiermap(map);
  return keys;
}

std::set<KeyCode> held_keys(Display* display) {
  char bits[32] = {};
  XQueryKeymap(display, bits);
  std::set<KeyCode> keys;
  // One bit per key code, lowest bit first: key 38 is bit 6 of byte 4.
  for (int i = 0; i < 256; ++i)
    if (bits[i / 8] & (1 << (i % 8))) keys.insert(static_cast<KeyCode>(i));
  return keys;
}

bool fake(Display* display, KeyCode key, bool press) {
  return XTestFakeKeyEvent(display, key, press ? True : False, CurrentTime) != 0;
}

// Latin-1 symbols equal their code points; others carry the Unicode flag, so U+20AC becomes
// 0x010020AC.
KeySym keysym_of(char32_t character) {
  return character < 0x100 ? static_cast<KeySym>(character)
                           : static_cast<KeySym>(0x01000000 | character);
}

}  // namespace

bool has_input_simulation(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

namespace {

// Waits up to `limit` for the user's keys other than modifiers to come up,
// lets go of the modifiers still held, then presses `modifiers` in order,
// clicks `key` and lets the modifiers go again (on every path).
bool send_keys(Display* display, std::initializer_list<KeyCode> modifiers, KeyCode key,
               std::chrono::milliseconds limit) {
  const std::set<KeyCode> held_modifiers = modifier_keys(display);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::set<KeyCode> held = held_keys(display);
  const auto only_modifiers = [&] {
    for (KeyCode k : held)
      if (!held_modifiers.contains(k)) return false;
    return true;
  };
  // With a limit of zero there is no wait. When time runs out the chord is still sent, and held
  // keys that are not modifiers stay down.
  while (!only_modifiers() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = held_keys(display);
  }
  for (KeyCode k : held)
    if (held_modifiers.contains(k)) fake(display, k, false);

  bool ok = true;
  std::size_t pressed = 0;
  for (KeyCode m : modifiers) {
    if (!ok) break;
    ok = fake(display, m, true);
    if (ok) ++pressed;
  }
  if (ok) ok = fake(display, key, true) && fake(display, key, false);
  // Skips modifiers that were never pressed: if Shift fails after Control, pressed is 1 and the
  // reverse walk starts one step in, at Control.
  for (auto it = std::rbegin(modifiers) + static_cast<long>(modifiers.size() - pressed);
       it != std::rend(modifiers); ++it)
    ok = fake(display, *it, false) && ok;
  // Sends the buffered events and returns only once the server has processed them.
  XSync(display, False);
  return ok;
}

}  // namespace

bool send_chord(Display* display, char32_t character, bool with_shift,
                std::chrono::milliseconds limit) {
  const KeyCode key = XKeysymToKeycode(display, keysym_of(character));
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (key == 0 || control == 0 || (with_shift && shift == 0)) return false;
  if (with_shift) return send_keys(display, {control, shift}, key, limit);
  return send_keys(display, {control}, key, limit);
}

bool send_shift_insert(Display* display, std::chrono::milliseconds limit) {
  const KeyCode key = XKeysymToKeycode(display, XK_Insert);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (key == 0 || shift == 0) return false;
  return send_keys(display, {shift}, key, limit);
}

}  // namespace palvorin::platform::x11
