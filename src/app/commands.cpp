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

}  // namespace palvorin::app
