/*
 * Loads, checks and saves the user's settings, and moves the dictation shortcut when its text
 * changes. A save from the page runs in a fixed order: snippets are normalised, a changed shortcut
 * is registered, the file is written, and only then do the microphone selection and the settings
 * in memory follow. An early failure returns its text and skips the later steps. Before the file
 * is replaced, one that cannot be used is kept under another name. The host holds the state in
 * memory, and the code here reaches it only through the host's methods.
 */
#include "store/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.hpp"
#include "store/atomic_write.hpp"
#include "store/hotkey_text.hpp"
#include "store/io_error.hpp"
#include "store/read_file.hpp"

namespace palvorin::store {

namespace {

constexpr std::size_t kMaxSnippets = 100;
constexpr std::size_t kMaxCueChars = 60;
constexpr std::size_t kMaxTextChars = 2000;

// Before settings.json is replaced: when the file there exists but cannot be
// read or is not a valid record, keep it under "<name>.broken-<millis>". A
// hard link keeps even a file we may not read; a copy serves where links do
// not.
std::expected<void, std::string> keep_unusable(const std::filesystem::path& file,
                                               const Clock& clock) {
  const auto content = read_whole_file(file);
  // ENOTDIR means that a parent in the path is no folder, so there is no settings file to keep.
  if (!content && (content.error() == ENOENT || content.error() == ENOTDIR)) return {};
  // A file that parses needs no copy, so ordinary saves leave no extra files behind.
  if (content && records::from_json_text<records::Settings>(*content)) return {};
  std::filesystem::path kept = file;
  kept += ".broken-" + std::to_string(clock.now_millis());
  if (::link(file.c_str(), kept.c_str()) == 0 || errno == EEXIST) return {};
  const int link_error = errno;
  // Without content there is nothing to copy, so the failed link ends the save and the old file
  // stays.
  if (!content) return std::unexpected(os_error_text(link_error));
  return write_file_atomically(kept, *content);
}

}  // namespace

records::Settings load_settings(const std::filesystem::path& data_dir) {
  const auto content = read_whole_file(data_dir / kSettingsFileName);
  if (!content) return records::default_settings();
  auto settings = records::from_json_text<records::Settings>(*content);
  if (!settings) return records::default_settings();
  // An empty language still parses, so it is replaced here, in memory only; the file gets the
  // value with the next save.
  if (settings->language.empty()) settings->language = "de-CH";
  return std::move(*settings);
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const records::Settings& settings,
                                                    const Clock& clock) {
  const std::string text = records::to_json_pretty(settings);
  const std::filesystem::path file = data_dir / kSettingsFileName;
  // Must come before the write, which replaces the only copy of the old content.
  if (auto kept = keep_unusable(file, clock); !kept) return kept;
  return write_file_atomically(file, text);
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const records::Settings& settings) {
  return save_settings_file(data_dir, settings, SystemClock{});
}

std::expected<records::Settings, std::string> parse_settings_arg(const nlohmann::json& value) {
  return records::from_json_value<records::Settings>(value);
}

records::Snippets normalize_snippets(const records::Snippets& snippets) {
  records::Snippets out;
  for (const records::Snippet& s : snippets) {
    // The limit counts snippets that were kept; dropped ones do not use up a place.
    if (out.size() == kMaxSnippets) break;
    std::string cue;
    // Joining the parts with one space turns "mit   Gruss" into "mit Gruss", and the cut
    // afterwards counts the joined form.
    for (const std::string& part : base::collect_text_parts(s.cue)) {
      if (!cue.empty()) cue += ' ';
      cue += part;
    }
    cue = base::truncate_chars(cue, kMaxCueChars);
    // CR LF is replaced first. In the other order its CR would become an LF of its own and one
    // line break would turn into two.
    const std::string lines =
        base::replace_all(base::replace_all(s.text, "\r\n", "\n"), "\r", "\n");
    // Trimming before the cut keeps leading white space from using up the 2000 characters.
    std::string text = base::truncate_chars(base::trim_white_space(lines), kMaxTextChars);
    // The cue is tested in its folded form, so one that still has characters is dropped too when
    // folding leaves nothing of it.
    if (base::fold_word(cue).empty() || text.empty()) continue;
    out.push_back(records::Snippet{std::move(cue), std::move(text)});
  }
  return out;
}

std::expected<void, std::string> tray_labels(SettingsHost& host, platform::Hotkeys& hotkeys,
                                             const platform::KeyLayout& layout,
                                             std::string_view text) {
  // Parsed before the host is touched, so an unknown text leaves the current shortcut registered.
  const auto shortcut = platform::parse_shortcut(text);
  if (!shortcut) return std::unexpected(std::string(kUnknownShortcutText));
  // From here the host has no shortcut until one is put back, so each path below that has one must
  // store it.
  const std::optional<platform::Shortcut> old = host.take_dictation_hotkey();
  // A failed unregistration leaves nothing to undo: the new grab is tried anyway.
  if (old) (void)hotkeys.unregister_shortcut(*old);
  if (!hotkeys.register_shortcut(*shortcut)) {
    std::string message = shortcut_label(*shortcut, layout);
    message += kShortcutTakenSuffix;
    // With no earlier shortcut there is nothing to restore, and the host stays without one.
    if (old) {
      (void)hotkeys.register_shortcut(*old);
      host.put_dictation_hotkey(*old);
    }
    return std::unexpected(std::move(message));
  }
  host.put_dictation_hotkey(*shortcut);
  host.clear_hotkey_problem();
  host.set_tray_dictation_label("Diktieren: " + shortcut_label(*shortcut, layout));
  return {};
}

std::expected<void, std::string> save_settings(SettingsHost& host, const SettingsServices& services,
                                               records::Settings settings) {
  settings.snippets = normalize_snippets(settings.snippets);
  // The raw texts are compared, so a save that leaves the shortcut alone skips the registration.
  if (settings.hotkey != host.current_hotkey()) {
    // Made canonical before registering, so the text that is registered is also the one stored in
    // the file and in memory.
    settings.hotkey = canonical_hotkey(settings.hotkey, services.layout);
    if (auto registered = tray_labels(host, services.hotkeys, services.layout, settings.hotkey);
        !registered)
      return registered;
  }
  // Returning here keeps the microphone selection and the settings in memory at their earlier
  // values.
  if (!save_settings_file(services.data_dir, settings, services.clock))
    return std::unexpected(std::string(kSaveFailedText));
  // Must precede the next call, which moves the settings away together with their mic text.
  host.set_selected_mic(settings.mic);
  host.replace_settings(std::move(settings));
  return {};
}

}  // namespace palvorin::store
