// The finished text reaches the focused application through the clipboard and
// a simulated paste chord; the user's clipboard is put back afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {

inline constexpr std::string_view kClipboardUnreachable = "Zwischenablage nicht erreichbar.";

// How text gets into a window.
enum class PasteKeys {
  ControlV,       // an ordinary window: the clipboard and Control+V
  ControlShiftV,  // a terminal that pastes the clipboard on Control+Shift+V
  ShiftInsert,    // a terminal of the xterm family: Shift+Insert pastes PRIMARY
  None,           // a terminal whose paste is not known: no keystroke at all
};

// The paste of the window by its program or window class. Terminals are
// listed with the paste they were seen to take; any other key there may do
// something else (Control+V quotes the next key, Control+Z suspends).
PasteKeys paste_keys_of(const platform::ForegroundWindow& window);
// Whether the window is a terminal: there no copy or undo is sent and no
// selection is taken as context.
bool is_terminal(const platform::ForegroundWindow& window);

// The clipboard's text before a paste, read ahead while the dictation records
// or its text is being made, so that no read of a slow owner lies between the
// service's answer and the paste. Shared by the threads that read and paste.
class EarlierClipboard {
 public:
  // Reads the clipboard (bounded by the clipboard's own limit) unless the
  // text kept is still current: the clipboard has had no new owner since.
  void read(platform::Desktop& desktop);
  // The text to put back after a paste: the one kept while it is current,
  // else read now; a read under way is waited for. None when the clipboard
  // held no text or could not be read.
  std::optional<std::string> previous(platform::Desktop& desktop);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool reading_ = false;
  std::optional<std::uint64_t> sequence_;
  std::optional<std::string> text_;
};

// Fails with "Zwischenablage nicht erreichbar.".
std::expected<void, std::string> set_clipboard_text(platform::Desktop& desktop,
                                                    std::string_view text);
// Control and the key of `character`; true when every step went through.
bool send_key_chord(platform::Desktop& desktop, char32_t character);
// Pastes the text into the focused application with the paste its window
// takes. Gives whether the keystroke failed or was not sent — the text is
// then left on the clipboard for a manual paste — or "Zwischenablage nicht
// erreichbar.". With `restore`, the previous text goes back (onto PRIMARY
// for a terminal that pastes it) unless somebody took it meanwhile. The
// previous clipboard comes from `earlier` when given, else it is read first.
std::expected<bool, std::string> paste_text(platform::Desktop& desktop, store::Sleeper& sleeper,
                                            std::string_view text, bool restore,
                                            EarlierClipboard* earlier = nullptr);
std::optional<std::uint32_t> foreground_process_id(platform::Desktop& desktop);
// Whether a dictation that began in another application now finds one of
// this program's windows in front (or no window at all): its text is then
// only left on the clipboard.
bool own_window_in_front(platform::Desktop& desktop, bool started_in_other_app,
                         std::optional<std::uint32_t> start_foreground_pid);

// The key text of the paste in the window in front: "Strg+V",
// "Strg+Umschalt+V" in a terminal, "Umschalt+Einfg" in one of the xterm
// family.
std::string paste_chord_label(const std::optional<platform::ForegroundWindow>& front);

// Swaps a pasted rewrite for the literal transcript: undo, then paste the
// original. Where undo must not be sent (one of this program's windows in
// front, or a terminal, where Control+Z suspends the running program) the
// original is only put on the clipboard (and PRIMARY, for a terminal that
// pastes that) and `notify` gets the notice text. Every failure is ignored.
void paste_original(platform::Desktop& desktop, store::Sleeper& sleeper, std::string_view original,
                    bool started_in_other_app, std::optional<std::uint32_t> start_foreground_pid,
                    const std::function<void(const std::string&)>& notify);

}  // namespace palvorin::dictation
