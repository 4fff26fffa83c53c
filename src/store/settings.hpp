// settings.json and the main window's save path.
//
// The settings live in memory in AppState under Core's main lock; the file is
// their last successfully saved copy. `save_settings` is the body of the page
// command of the same name, which the main window calls with the complete
// settings after every change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop.hpp"
#include "platform/hotkeys.hpp"
#include "records/settings.hpp"
#include "store/clock.hpp"

namespace palvorin::store {

inline constexpr std::string_view kSettingsFileName = "settings.json";

inline constexpr std::string_view kUnknownShortcutText = "Dieses Tastenkürzel kennt Orlenta nicht.";
inline constexpr std::string_view kShortcutTakenSuffix =
    " benutzt schon ein anderes Programm. Bitte ein anderes wählen.";
inline constexpr std::string_view kSaveFailedText = "Konnte nicht speichern.";

// settings.json of the data folder. Never fails: a missing, unreadable or
// malformed file gives the defaults (the file is left as it is), and an empty
// `language` read from the file becomes "de-CH".
records::Settings load_settings(const std::filesystem::path& data_dir);

// Writes settings.json whole and atomically, in the indented form. A
// settings.json there that `load_settings` cannot use is first kept beside it
// as "settings.json.broken-<milliseconds>", so that a file spoilt by one bad
// member still holds the user's other settings after the save; when no such
// copy can be made nothing is written. The error is the system's text.
std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const records::Settings& settings,
                                                    const Clock& clock);
std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const records::Settings& settings);

// The command argument `settings`: an object, or an array of at most sixteen
// members in order. Gives the reader's error text; nothing is repaired.
std::expected<records::Settings, std::string> parse_settings_arg(const nlohmann::json& value);

// The snippets as they are stored: cue with its white space runs made one
// space and cut to 60 characters, text with CR LF and lone CR made LF,
// trimmed and cut to 2000 characters; snippets left with an empty cue or
// text dropped; at most the first 100 kept, the rest unexamined.
records::Snippets normalize_snippets(const records::Snippets& snippets);

// What the save path needs of the running program; Core implements it over
// AppState. Each member takes the one lock its comment names and releases it
// before returning; none is called with a lock held and none blocks on I/O.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // Main lock: a copy of the `hotkey` text of AppState's settings.
  virtual std::string current_hotkey() = 0;
  // Main lock: AppState's settings replaced whole.
  virtual void replace_settings(records::Settings settings) = 0;
  // Main lock: the registered dictation shortcut taken out of AppState,
  // leaving none there.
  virtual std::optional<platform::Shortcut> take_dictation_hotkey() = 0;
  // Main lock: the registered dictation shortcut recorded in AppState.
  virtual void put_dictation_hotkey(platform::Shortcut shortcut) = 0;
  // The lock of the hotkey problem slot: the problem text cleared.
  virtual void clear_hotkey_problem() = 0;
  // Tray lock: when the tray menu exists, its dictation item's text set.
  virtual void set_tray_dictation_label(std::string text) = 0;
  // The process-wide microphone selection (its own lock); "" is automatic.
  virtual void set_selected_mic(std::string name) = 0;
};

// The services the save path works with besides the host.
struct SettingsServices {
  std::filesystem::path data_dir;
  platform::Hotkeys& hotkeys;
  const platform::KeyLayout& layout;
  const Clock& clock;
};

// Re-registers the dictation shortcut for `text`: the old one is unregistered,
// the new one registered and recorded, the hotkey problem cleared and the
// tray item set to "Diktieren: <label>". A text that does not parse changes
// nothing; a refused registration registers the old shortcut again and puts
// it back. Either failure gives the German text for the page.
std::expected<void, std::string> tray_labels(SettingsHost& host, platform::Hotkeys& hotkeys,
                                             const platform::KeyLayout& layout,
                                             std::string_view text);

// The body of the page command `save_settings`, after `parse_settings_arg`:
// snippets normalised; a changed hotkey written canonically for the current
// layout and re-registered (its failure text given back, nothing written);
// the file written ("Konnte nicht speichern." when that fails, nothing else
// changed); then the microphone selection and AppState's settings follow.
std::expected<void, std::string> save_settings(SettingsHost& host, const SettingsServices& services,
                                               records::Settings settings);

}  // namespace palvorin::store
