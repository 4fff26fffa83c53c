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

}  // namespace palvorin::app
