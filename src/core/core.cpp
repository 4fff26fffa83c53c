/*
 * Short accessors that each take one of Core's locks, read or change the value inside a lambda and
 * release the lock on return. The answers are snapshots that another thread may outdate at once.
 * CoreSettingsHost gives the settings save path the same kind of access.
 */
#include "core/core.hpp"

namespace palvorin::core {

bool mark_processing(Core& core, const std::string& id) {
  // Test and insertion share one lock, so of two callers with the same id exactly one gets true.
  return core.processing.with([&](std::set<std::string>& ids) { return ids.insert(id).second; });
}

void unmark_processing(Core& core, const std::string& id) {
  core.processing.with([&](std::set<std::string>& ids) { ids.erase(id); });
}

bool meeting_running(Core& core) {
  return core.app_state.with([](AppState& s) { return s.running_meeting.has_value(); });
}

bool is_busy(Core& core) {
  return core.app_state.with([](AppState& s) {
    return s.dictation_phase != DictationPhase::Idle || s.running_meeting.has_value() ||
           s.meeting_starting;
  });
}

std::string CoreSettingsHost::current_hotkey() {
  return core_.app_state.with([](AppState& s) { return s.current_settings.hotkey; });
}

void CoreSettingsHost::replace_settings(records::Settings settings) {
  core_.app_state.with([&](AppState& s) { s.current_settings = std::move(settings); });
}

std::optional<platform::Shortcut> CoreSettingsHost::take_dictation_hotkey() {
  // Leaves none behind, so a second take gets nothing until a shortcut is put back.
  return core_.app_state.with(
      [](AppState& s) { return std::exchange(s.dictation_hotkey, std::nullopt); });
}

void CoreSettingsHost::put_dictation_hotkey(platform::Shortcut shortcut) {
  core_.app_state.with([&](AppState& s) { s.dictation_hotkey = std::move(shortcut); });
}

void CoreSettingsHost::clear_hotkey_problem() {
  core_.shared.hotkey_problem.with([](std::optional<std::string>& p) { p.reset(); });
}

void CoreSettingsHost::set_tray_dictation_label(std::string text) {
  // The copied pointer keeps the tray alive after the lock is released; set_label waits for the
  // main thread, which may itself want this lock.
  auto tray = core_.tray.with([](std::optional<TrayMenu>& menu) {
    return menu ? menu->tray : std::shared_ptr<platform::Tray>();
  });
  if (tray) (void)tray->set_label("hotkey", text);
}

void CoreSettingsHost::set_selected_mic(std::string name) {
  core_.shared.selected_mic.with([&](std::string& mic) { mic = std::move(name); });
}

}  // namespace palvorin::core
