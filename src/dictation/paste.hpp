// The finished text reaches the focused application through the clipboard and
// a simulated paste chord; the user's clipboard is put back afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {

inline constexpr std::string_view kClipboardUnreachable = "Zwischenablage nicht erreichbar.";

// Fails with "Zwischenablage nicht erreichbar.".
std::expected<void, std::string> set_clipboard_text(platform::Desktop& desktop,
                                                    std::string_view text);
// Control and the key of `character`; true when every step went through.
bool send_key_chord(platform::Desktop& desktop, char32_t character);
// Pastes the text into the focused application (with Control+Shift+V in a
// terminal). Gives whether the keystroke failed — the text is then left on
// the clipboard for a manual paste — or "Zwischenablage nicht erreichbar.".
// With `restore`, the previous text goes back onto the clipboard unless
// somebody copied something else meanwhile.
std::expected<bool, std::string> paste_text(platform::Desktop& desktop, store::Sleeper& sleeper,
                                            std::string_view text, bool restore);
std::optional<std::uint32_t> foreground_process_id(platform::Desktop& desktop);
// Whether a dictation that began in another application now finds one of
// this program's windows in front (or no window at all): its text is then
// only left on the clipboard.
bool own_window_in_front(platform::Desktop& desktop, bool started_in_other_app,
                         std::optional<std::uint32_t> start_foreground_pid);

// The key text of the paste chord in the window in front: "Strg+V", or
// "Strg+Umschalt+V" in a terminal.
std::string paste_chord_label(const std::optional<platform::ForegroundWindow>& front);

// Swaps a pasted rewrite for the literal transcript: undo, then paste the
// original. Where undo must not be sent (one of this program's windows in
// front, or a terminal, where Control+Z suspends the running program) the
// original is only put on the clipboard and `notify` gets the notice text.
// Every failure is ignored.
void paste_original(platform::Desktop& desktop, store::Sleeper& sleeper, std::string_view original,
                    bool started_in_other_app, std::optional<std::uint32_t> start_foreground_pid,
                    const std::function<void(const std::string&)>& notify);

}  // namespace palvorin::dictation
