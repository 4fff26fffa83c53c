#include "dictation/paste.hpp"

#include <unistd.h>

#include "dictation/context.hpp"

namespace palvorin::dictation {

namespace {

using std::chrono::milliseconds;

bool terminal_in_front(const std::optional<platform::ForegroundWindow>& front) {
  return front && is_terminal(*front);
}

}  // namespace

std::expected<void, std::string> set_clipboard_text(platform::Desktop& desktop,
                                                    std::string_view text) {
  if (!desktop.set_clipboard_text(text)) return std::unexpected(std::string(kClipboardUnreachable));
  return {};
}

bool send_key_chord(platform::Desktop& desktop, char32_t character) {
  return desktop.send_key_chord(character, false);
}

std::expected<bool, std::string> paste_text(platform::Desktop& desktop, store::Sleeper& sleeper,
                                            std::string_view text, bool restore) {
  const std::optional<std::string> previous = desktop.clipboard_text();
  if (auto put = set_clipboard_text(desktop, text); !put) return std::unexpected(put.error());
  sleeper.sleep_for(milliseconds(60));
  const bool terminal = terminal_in_front(desktop.foreground_window());
  if (!desktop.send_key_chord('v', terminal)) return true;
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
  const bool elsewhere =
      started_in_other_app && start_foreground_pid != static_cast<std::uint32_t>(getpid());
  if (!elsewhere) return false;
  const auto front = desktop.foreground_window();
  return !front || front->own;
}

std::string paste_chord_label(const std::optional<platform::ForegroundWindow>& front) {
  return terminal_in_front(front) ? "Strg+Umschalt+V" : "Strg+V";
}

void paste_original(platform::Desktop& desktop, store::Sleeper& sleeper, std::string_view original,
                    bool started_in_other_app, std::optional<std::uint32_t> start_foreground_pid,
                    const std::function<void(const std::string&)>& notify) {
  const auto front = desktop.foreground_window();
  if (own_window_in_front(desktop, started_in_other_app, start_foreground_pid) ||
      terminal_in_front(front)) {
    (void)set_clipboard_text(desktop, original);
    notify("Original in der Zwischenablage, " + paste_chord_label(front) + " fügt ein");
    return;
  }
  send_key_chord(desktop, 'z');
  sleeper.sleep_for(milliseconds(120));
  (void)paste_text(desktop, sleeper, original, true);
}

}  // namespace palvorin::dictation
