// The texts of the dictation shortcut: the form the settings keep after the
// user picked a new shortcut, and the German label the windows, the tray and
// the recording bar show.
#pragma once

#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/hotkeys.hpp"

namespace palvorin::store {

// The text a changed shortcut is stored under. A text that does not parse,
// or whose key is outside the table, or whose key the current layout moves
// to a key outside the table, stays exactly as given. Otherwise the key
// becomes the table's key for the virtual key that the layout gives for the
// key's scan code, Meta becomes Super, and the text is written canonically
// ("shift+control+alt+super+" order, code value last).
std::string canonical_hotkey(std::string_view text, const platform::KeyLayout& layout);

// The German label of a shortcut text ("Control+Alt+Space" gives
// "Strg+Alt+Leertaste"); a text that does not parse is its own label.
std::string hotkey_label(std::string_view text, const platform::KeyLayout& layout);
std::string shortcut_label(const platform::Shortcut& shortcut, const platform::KeyLayout& layout);

}  // namespace palvorin::store
