// The program's command bodies, as the command bridge reaches them. Each
// member joins the subsystems its command needs; a command whose body is not
// built yet keeps the bridge's "not available" answer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "account/account_app.hpp"
#include "account/browser_consent.hpp"
#include "account/calendar_lookup.hpp"
#include "archive/joining.hpp"
#include "archive/protocol_seal.hpp"
#include "core/core.hpp"
#include "dictation/bar.hpp"
#include "dictation/word_commands.hpp"
#include "meetings/meeting_run.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "platform/file_dialog.hpp"
#include "platform/opener.hpp"
#include "shell/commands.hpp"
#include "shell/desktop.hpp"

namespace palvorin::app {

inline constexpr std::string_view kNotHereText = "Das gibt es hier nicht.";
inline constexpr std::string_view kNoCalendarText = "Den Kalender gibt es hier nicht.";
inline constexpr std::string_view kAutostartFailedText = "Autostart ließ sich nicht ändern.";

// The start-at-login service as the commands use it.
struct AutostartSwitch {
  std::function<std::expected<bool, std::string>()> enabled;
  std::function<std::expected<void, std::string>(bool on)> change;
};

// The desktop services the bodies reach besides Core.
struct CommandServices {
  platform::Opener& opener;
  const platform::KeyLayout& layout;
  platform::Env env;          // where the Downloads folder is found
  AutostartSwitch autostart;  // empty: unknown (reported off), not switchable
  // The runtime that runs work a command leaves behind (the feature
  // refresh), and the event "changed" to the main window.
  asio::any_io_executor tasks;
  std::function<void()> main_changed;
  account::CalendarSettings calendar{};
};

// Switches start at login and answers whether it is on afterwards; a failed
// question afterwards counts as off.
std::expected<bool, std::string> set_autostart_body(const AutostartSwitch& autostart, bool on);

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
  AppCommands(core::Core& core, WordServices words, CommandServices services)
      : core_(core), words_(std::move(words)), services_(std::move(services)) {}

  shell::Outcome get_state() override;
  shell::Outcome pause_hotkey(bool pause) override;
  shell::Outcome set_autostart(bool on) override;
  // This platform needs no permission to paste.
  shell::Outcome ask_paste_permission() override;
  shell::Outcome copy_text(std::string text) override;
  // The consent notice to read out before recording a call.
  shell::Outcome meeting_notice() override;
  shell::Outcome open_help() override;
  shell::Outcome save_settings(records::Settings settings) override;
  shell::Outcome retry_now() override;
  shell::Outcome list_mics() override;
  shell::Outcome clear_history() override;
  shell::Outcome delete_recording(std::string id) override;
  shell::Outcome retry_recording(std::string id) override;
  shell::Outcome keep_audio(std::string id) override;
  shell::Outcome calendar_state() override;
  shell::Outcome open_archive() override;
  shell::Outcome account_skip_relogin() override;
  shell::Outcome team_archive_open_web() override;
  shell::Outcome open_konto() override;
  shell::Outcome open_review_page() override;
  shell::Outcome open_legal(std::string page) override;
  Task calendar_disconnect() override;
  // The news page does not exist in this edition, and there is no news hint.
  shell::Outcome open_neuigkeiten() override;
  Task whats_new() override;

  // The account: sign-in by e-mail code, its view, sign-out and deletion.
  Task account_state() override;
  Task account_login(std::string email) override;
  Task account_verify(std::string request_id, std::string code) override;
  Task account_logout() override;
  Task account_delete() override;
  // What the brand offers besides (base/brand.hpp).
  Task account_google() override;
  Task account_microsoft() override;
  Task calendar_connect() override;

  // The team archive: set-up, pairing and joining, its card, the team's
  // notifications, and this computer's choices and membership.
  Task team_archive_state() override;
  Task team_archive_enable() override;
  Task team_archive_pair() override;
  Task team_archive_join(std::string code) override;
  Task team_archive_mail(bool on) override;
  Task team_archive_team_slack(std::string url) override;
  shell::Outcome team_archive_settings(bool share_meetings, bool dictations,
                                       std::optional<std::string> slack_url) override;
  shell::Outcome team_archive_forget() override;

  // Sending a meeting's protocol to its participants.
  Task share_protocol_to(std::string id, std::string addresses) override;
  shell::Outcome share_protocol_now(std::string id) override;
  shell::Outcome share_protocol_stop(std::string id) override;

  // Support requests and ratings, sent to the service for a ticket.
  Task send_review(std::uint8_t rating, std::string text, std::string name, std::string role,
                   std::string city, std::string email, bool publish) override;
  Task send_support(std::string category, std::string text, std::string email) override;

  // The own words: proposals from the history, and the import of a word
  // list exported from another dictation program.
  Task word_suggestions() override;
  Task import_dragon_words() override;

  // The recording bar's commands. The bar exists once the windows do; until
  // it is attached, its actions and the formulate switch are not available.
  void attach_bar(dictation::BarApp& bar) { bar_ = &bar; }
  // The meeting run, once the bar it shows on exists.
  void attach_meeting(meetings::MeetingRun& meeting) { meeting_ = &meeting; }
  shell::Outcome toggle_meeting(std::string intent) override;

  // The meetings tab: the list, one meeting's detail, its speakers' names,
  // its protocol written again, and its Markdown document in Downloads.
  shell::Outcome list_meetings() override;
  shell::Outcome get_meeting(std::string id) override;
  shell::Outcome rename_speaker(std::string id, std::string label, std::string name) override;
  Task rewrite_protocol(std::string id, std::string template_name) override;
  shell::Outcome export_meeting(std::string id) override;
  shell::Outcome bar_buttons(std::vector<shell::ButtonRect> rects) override;
  shell::Outcome bar_control(std::string action, std::optional<std::string> id) override;
  shell::Outcome toggle_formulate() override;
  shell::Outcome use_original() override;

  // The update check of the page's link; not available until the updates
  // of the run are attached.
  void attach_updates(shell::UpdateChecks& updates) { updates_ = &updates; }
  shell::Outcome check_updates() override;

 private:
  std::filesystem::path data() const;
  std::filesystem::path recordings() const;
  account::AccountApp account_app() const;
  // The program's membership entry "archive" with the service client.
  archive::ArchiveAccess archive_access() const;
  Task browser_sign_in(account::SignInProvider provider);
  account::BrowserPorts browser_ports() const;
  template <class Body>
  shell::Outcome to_downloads(Body body, const std::string& id) const;

  core::Core& core_;
  WordServices words_;
  dictation::BarApp* bar_ = nullptr;
  meetings::MeetingRun* meeting_ = nullptr;
  shell::UpdateChecks* updates_ = nullptr;
  CommandServices services_;
  archive::ProtocolSeal protocol_seal_;
};

}  // namespace palvorin::app
