#include "app/commands.hpp"

namespace palvorin::app {

namespace {

shell::Outcome refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

shell::Outcome AppCommands::ask_paste_permission() {
  return shell::reply_bool(true);
}

shell::Outcome AppCommands::open_neuigkeiten() {
  return refused(kNotHereText);
}

AppCommands::Task AppCommands::account_google() {
  co_return refused(kNotHereText);
}

AppCommands::Task AppCommands::account_microsoft() {
  co_return refused(kNotHereText);
}

AppCommands::Task AppCommands::calendar_connect() {
  co_return refused(kNoCalendarText);
}

AppCommands::Task AppCommands::word_suggestions() {
  // Named first, then awaited: g++ 12 mishandles captures of temporaries
  // inside a co_await expression.
  auto suggesting = dictation::word_suggestions(
      [this] { return core_.app_state.with([](AppState& s) { return s.current_settings; }); },
      words_.data_dir, words_.blocking);
  co_return co_await std::move(suggesting);
}

AppCommands::Task AppCommands::import_dragon_words() {
  auto importing = dictation::import_dragon_words(dictation::ImportPorts{
      words_.file_dialog, words_.run_on_main,
      [this] { return core_.app_state.with([](AppState& s) { return s.current_settings.fixups; }); },
      words_.blocking});
  co_return co_await std::move(importing);
}

shell::Outcome AppCommands::bar_buttons(std::vector<shell::ButtonRect> rects) {
  shell::set_bar_buttons(core_, std::move(rects));
  return shell::reply_null();
}

shell::Outcome AppCommands::bar_control(std::string action, std::optional<std::string> id) {
  if (!bar_) return shell::not_available();
  shell::handle_bar_action(*bar_, action, id);
  return shell::reply_null();
}

shell::Outcome AppCommands::toggle_formulate() {
  if (!bar_) return shell::not_available();
  const bool recording = core_.app_state.with([](AppState& s) {
    if (s.dictation_phase != DictationPhase::Recording) return false;
    s.formulate = !s.formulate;
    return true;
  });
  if (recording) shell::update_dictation_bar(*bar_);
  return shell::reply_null();
}

}  // namespace palvorin::app
