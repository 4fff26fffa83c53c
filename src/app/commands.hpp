// The program's command bodies, as the command bridge reaches them. Each
// member joins the subsystems its command needs; a command whose body is not
// built yet keeps the bridge's "not available" answer.
#pragma once

#include "app/core.hpp"
#include "shell/commands.hpp"

namespace palvorin::app {

inline constexpr std::string_view kNotHereText = "Das gibt es hier nicht.";
inline constexpr std::string_view kNoCalendarText = "Den Kalender gibt es hier nicht.";

class AppCommands final : public shell::CommandBodies {
 public:
  explicit AppCommands(Core& core) : core_(core) {}

  // This platform needs no permission to paste.
  shell::Outcome ask_paste_permission() override;
  // Neither the news page, the outside sign-ins nor the calendar link exist
  // in this edition.
  shell::Outcome open_neuigkeiten() override;
  Task account_google() override;
  Task account_microsoft() override;
  Task calendar_connect() override;

 private:
  [[maybe_unused]] Core& core_;
};

}  // namespace palvorin::app
