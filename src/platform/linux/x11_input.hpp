// Key chords simulated with the XTEST extension.
#pragma once

#include <X11/Xlib.h>

#include <chrono>

namespace palvorin::platform::x11 {

// Whether the server can simulate key presses.
bool has_input_simulation(Display* display);

// Waits up to `limit` until the user holds no key other than modifiers (a
// chord sent while our own shortcut's key is held would go to the shortcut's
// grab, not to the application), lets go of the modifiers still held (with
// them, Control+V would become Control+Alt+V), then sends Control (and Shift
// when asked) with the key that types `character`. True when every step went
// through; Control and Shift are let go on every path.
bool send_chord(Display* display, char32_t character, bool with_shift,
                std::chrono::milliseconds limit);

// Shift and Insert, after the same wait for the user's keys: the paste of
// the PRIMARY selection in the terminals of the xterm family.
bool send_shift_insert(Display* display, std::chrono::milliseconds limit);

}  // namespace palvorin::platform::x11
