/*
 * Puts text into the window in front by placing it on a selection, sending the paste keys that
 * suit the window, and restoring the earlier selection. paste_keys_of makes the choice that the
 * other functions build on: PRIMARY with Shift+Insert, the clipboard with a Control chord, or the
 * clipboard alone. EarlierClipboard lets a thread fetch the old clipboard text ahead of the paste
 * and share it under a mutex. paste_original builds on paste_text to replace text already pasted,
 * sending an undo first.
 */
#include "dictation/paste.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "dictation/context.hpp"

namespace palvorin::dictation {

namespace {

using std::chrono::milliseconds;

// Names must be entered in lower case: listed lowers only the name it looks up, so an entry with a
// capital would never match.
struct Terminal {
  std::string_view name;  // program name or window class, lower-cased
  PasteKeys keys;
};

// Terminals by program name or window class. Those with a paste were each
// seen to take it on this desktop; the others get no keystroke, since what
// a key does there is not known.
constexpr Terminal kTerminals[] = {
    {"xterm", PasteKeys::ShiftInsert},
    {"uxterm", PasteKeys::ShiftInsert},
    {"urxvt", PasteKeys::ShiftInsert},
    {"st", PasteKeys::ControlShiftV},
    {"st-256color", PasteKeys::ControlShiftV},
    {"xfce4-terminal", PasteKeys::ControlShiftV},
    {"gnome-terminal-server", PasteKeys::None},
    {"gnome-terminal", PasteKeys::None},
    {"konsole", PasteKeys::None},
    {"alacritty", PasteKeys::None},
    {"kitty", PasteKeys::None},
    {"tilix", PasteKeys::None},
    {"rxvt", PasteKeys::None},
    {"terminator", PasteKeys::None},
    {"lxterminal", PasteKeys::None},
    {"mate-terminal", PasteKeys::None},
    {"qterminal", PasteKeys::None},
    {"terminology", PasteKeys::None},
    {"foot", PasteKeys::None},
    {"footclient", PasteKeys::None},
    {"wezterm", PasteKeys::None},
    {"wezterm-gui", PasteKeys::None},
    {"org.wezfurlong.wezterm", PasteKeys::None},
    {"kgx", PasteKeys::None},
    {"org.gnome.console", PasteKeys::None},
    {"ptyxis", PasteKeys::None},
    {"org.gnome.ptyxis", PasteKeys::None},
    {"sakura", PasteKeys::None},
    {"guake", PasteKeys::None},
    {"tilda", PasteKeys::None},
    {"yakuake", PasteKeys::None},
    {"cool-retro-term", PasteKeys::None},
    {"x-terminal-emulator", PasteKeys::None},
    {"deepin-terminal", PasteKeys::None},
    {"eterm", PasteKeys::None},
    {"aterm", PasteKeys::None},
    {"zutty", PasteKeys::None},
    {"ghostty", PasteKeys::None},
    {"com.mitchellh.ghostty", PasteKeys::None},
};

// None of the optional means the name is not in the table, while PasteKeys::None means a terminal
// without a known paste. Callers go on searching only in the first case.
std::optional<PasteKeys> listed(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lowered = base::lower_text(name);
  const auto it = std::ranges::find(kTerminals, lowered, &Terminal::name);
  if (it == std::end(kTerminals)) return std::nullopt;
  return it->keys;
}

PasteKeys keys_in_front(const std::optional<platform::ForegroundWindow>& front) {
  return front ? paste_keys_of(*front) : PasteKeys::ControlV;
}

// The xterm family pastes PRIMARY: it holds the text for the keystroke and
// gets its earlier text back afterwards; the clipboard is not touched.
std::expected<bool, std::string> paste_through_primary(platform::Desktop& desktop,
                                                       store::Sleeper& sleeper,
                                                       std::string_view text, bool restore) {
  // Read before the text replaces it, as it could not be recovered later.
  const std::optional<std::string> previous = desktop.primary_text();
  // The fallback when PRIMARY or the keystroke fails: the text goes to the clipboard, and true
  // tells the caller that the user has to paste by hand.
  const auto on_clipboard_only = [&]() -> std::expected<bool, std::string> {
    if (auto put = set_clipboard_text(desktop, text); !put) return std::unexpected(put.error());
    return true;
  };
  if (!desktop.set_primary_text(text)) return on_clipboard_only();
  sleeper.sleep_for(milliseconds(60));
  if (!desktop.send_shift_insert()) return on_clipboard_only();
  // The receiving program fetches the selection only after it has handled the keystroke; restoring
  // without this wait could paste the old text.
  sleeper.sleep_for(milliseconds(400));
  // PRIMARY is put back only while it still holds our text, so a selection made during the wait
  // survives. If it held no text before, it is released rather than filled with an empty string.
  if (restore && desktop.primary_text() == text) {
    if (previous)
      desktop.set_primary_text(*previous);
    else
      desktop.release_primary();
  }
  return false;
}

}  // namespace

PasteKeys paste_keys_of(const platform::ForegroundWindow& window) {
  // The program name decides first. One that is not listed does not settle the matter, since the
  // window class may still reveal a terminal.
  if (!window.executable.empty())
    if (auto keys = listed(application_name(window.executable))) return *keys;
  if (auto keys = listed(window.window_class)) return *keys;
  return PasteKeys::ControlV;
}

bool is_terminal(const platform::ForegroundWindow& window) {
  return paste_keys_of(window) != PasteKeys::ControlV;
}

void EarlierClipboard::read(platform::Desktop& desktop) {
  {
    std::unique_lock lock(mu_);
    // One thread reads at a time; a second waits here and then usually finds the kept text current
    // instead of asking the clipboard owner again.
    done_.wait(lock, [&] { return !reading_; });
    reading_ = true;
  }
  // The number is taken before the text. If the owner changes between the two, the newer text is
  // stored under the older number and the next call reads again; the reverse order could mark old
  // text as current.
  const std::uint64_t sequence = desktop.clipboard_sequence();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = sequence_ == sequence;
  }
  std::optional<std::string> text;
  // Read without the lock, since a slow clipboard owner may take a while; reading_ keeps other
  // readers out meanwhile.
  if (!current) text = desktop.clipboard_text();
  std::lock_guard lock(mu_);
  if (!current) {
    sequence_ = sequence;
    text_ = std::move(text);
  }
  reading_ = false;
  done_.notify_all();
}

std::optional<std::string> EarlierClipboard::previous(platform::Desktop& desktop) {
  read(desktop);
  std::lock_guard lock(mu_);
  return text_;
}

std::expected<void, std::string> set_clipboard_text(platform::Desktop& desktop,
                                                    std::string_view text) {
  if (!desktop.set_clipboard_text(text)) return std::unexpected(std::string(kClipboardUnreachable));
  return {};
}

bool send_key_chord(platform::Desktop& desktop, char32_t character) {
  return desktop.send_key_chord(character, false);
}

std::expected<bool, std::string> paste_text(platform::Desktop& desktop, store::Sleeper& sleeper,
                                            std::string_view text, bool restore,
                                            EarlierClipboard* earlier) {
  const PasteKeys keys = keys_in_front(desktop.foreground_window());
  if (keys == PasteKeys::ShiftInsert) return paste_through_primary(desktop, sleeper, text, restore);
  if (keys == PasteKeys::None) {
    if (auto put = set_clipboard_text(desktop, text); !put) return std::unexpected(put.error());
    return true;
  }
  // The old text must be secured before the next step overwrites the clipboard.
  const std::optional<std::string> previous =
      earlier ? earlier->previous(desktop) : desktop.clipboard_text();
  if (auto put = set_clipboard_text(desktop, text); !put) return std::unexpected(put.error());
  sleeper.sleep_for(milliseconds(60));
  // When the chord fails, the text stays on the clipboard and nothing is restored, so that a
  // manual paste still works.
  if (!desktop.send_key_chord('v', keys == PasteKeys::ControlShiftV)) return true;
  sleeper.sleep_for(milliseconds(400));
  if (restore && previous) {
    // Whatever the user copied meanwhile stays.
    if (desktop.clipboard_text() == text) desktop.set_clipboard_text(*previous);
  }
  return false;
}

std::optional<std::uint32_t> foreground_process_id(platform::Desktop& desktop) {
  const auto front = desktop.foreground_window();
  if (!front || !front->pid || *front->pid == 0) return std::nullopt;
  return front->pid;
}

bool own_window_in_front(platform::Desktop& desktop, bool started_in_other_app,
                         std::optional<std::uint32_t> start_foreground_pid) {
  // An unknown starting process also compares unequal to our own id, so with started_in_other_app
  // set it counts as another application.
  const bool elsewhere =
      started_in_other_app && start_foreground_pid != static_cast<std::uint32_t>(getpid());
  if (!elsewhere) return false;
  const auto front = desktop.foreground_window();
  return !front || front->own;
}

std::string paste_chord_label(const std::optional<platform::ForegroundWindow>& front) {
  switch (keys_in_front(front)) {
    case PasteKeys::ControlV:
      return "Strg+V";
    case PasteKeys::ShiftInsert:
      return "Umschalt+Einfg";
    case PasteKeys::ControlShiftV:
    // A terminal without a known paste still gets a label, the Control+Shift+V text, although no
    // keystroke is sent to it.
    case PasteKeys::None:
      break;
  }
  return "Strg+Umschalt+V";
}

void paste_original(platform::Desktop& desktop, store::Sleeper& sleeper, std::string_view original,
                    bool started_in_other_app, std::optional<std::uint32_t> start_foreground_pid,
                    const std::function<void(const std::string&)>& notify) {
  const auto front = desktop.foreground_window();
  const PasteKeys keys = keys_in_front(front);
  if (own_window_in_front(desktop, started_in_other_app, start_foreground_pid) ||
      keys != PasteKeys::ControlV) {
    (void)set_clipboard_text(desktop, original);
    if (keys == PasteKeys::ShiftInsert) (void)desktop.set_primary_text(original);
    notify("Original in der Zwischenablage, " + paste_chord_label(front) + " fügt ein");
    return;
  }
  // The undo has to take effect before the original arrives, or it could remove the original
  // instead of the rewrite; hence the pause. paste_text then looks up the window in front again
  // and chooses its keys from that.
  send_key_chord(desktop, 'z');
  sleeper.sleep_for(milliseconds(120));
  (void)paste_text(desktop, sleeper, original, true);
}

}  // namespace palvorin::dictation
