// The program's command bodies, as the command bridge reaches them. Each
// member joins the subsystems its command needs; a command whose body is not
// built yet keeps the bridge's "not available" answer.
#pragma once

#include <filesystem>

#include <asio/any_io_executor.hpp>

#include "app/core.hpp"
#include "dictation/word_commands.hpp"
#include "platform/file_dialog.hpp"
#include "shell/bar.hpp"
#include "shell/commands.hpp"

namespace palvorin::app {

inline constexpr std::string_view kNotHereText = "Das gibt es hier nicht.";
inline constexpr std::string_view kNoCalendarText = "Den Kalender gibt es hier nicht.";

// What the own-word commands need besides Core: the data folder with the
// history, the pool for blocking work, and the desktop's file dialog with the
// way to the main thread it runs on.
struct WordServices {
  std::filesystem::path data_dir;
  asio::any_io_executor blocking;
  platform::FileDialog& file_dialog;
  dictation::RunOnMain run_on_main;
};

class AppCommands final : public shell::CommandBodies {
 public:
  AppCommands(Core& core, WordServices words) : core_(core), words_(std::move(words)) {}

  // This platform needs no permission to paste.
  shell::Outcome ask_paste_permission() override;
  // Neither the news page, the outside sign-ins nor the calendar link exist
  // in this edition.
  shell::Outcome open_neuigkeiten() override;
  Task account_google() override;
  Task account_microsoft() override;
  Task calendar_connect() override;

  // The own words: proposals from the history, and the import of a word
  // list exported from another dictation program.
  Task word_suggestions() override;
  Task import_dragon_words() override;

  // The recording bar's commands. The bar exists once the windows do; until
  // it is attached, its actions and the formulate switch are not available.
  void attach_bar(shell::BarApp& bar) { bar_ = &bar; }
  shell::Outcome bar_buttons(std::vector<shell::ButtonRect> rects) override;
  shell::Outcome bar_control(std::string action, std::optional<std::string> id) override;
  shell::Outcome toggle_formulate() override;

 private:
  Core& core_;
  WordServices words_;
  shell::BarApp* bar_ = nullptr;
};

}  // namespace palvorin::app
