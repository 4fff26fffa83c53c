// The command bridge: the one entry through which the two pages reach the
// program. `dispatch_command` recognises a command by its name, reads its
// arguments, runs its body and answers the page exactly once.
//
// The bodies live with the subsystems that own them; the bridge reaches them
// through `CommandBodies`. A body that is not built yet answers
// `kNotAvailableText`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "records/settings.hpp"
#include "service/runtime.hpp"

namespace palvorin::shell {

// A command's outcome: the reply as compact JSON text, or the error text the
// page shows.
using Outcome = std::expected<std::string, std::string>;

inline constexpr std::string_view kNotAvailableText = "Das gibt es in dieser Version noch nicht.";
// The answer of a request whose command ended without answering (its task
// was dropped when the runtime stopped, or its body failed unexpectedly).
inline constexpr std::string_view kDroppedText = "Der Befehl wurde abgebrochen.";

Outcome not_available();
// Reply texts of the simple kinds.
std::string reply_null();
std::string reply_bool(bool value);
std::string reply_string(std::string_view value);

// The answer channel of one request. It answers exactly once: the first
// `answer` goes to the page, later ones are dropped, and a reply destroyed
// without an answer answers `kDroppedText`. Safe to answer from any thread.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  Reply() = default;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(Outcome outcome);

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// One request as the page transport delivers it.
struct CommandRequest {
  std::string name;
  nlohmann::json args;  // an object; anything else counts as no arguments
  std::string window;   // label of the calling window
  Reply reply;
};

// One button of the recording bar: x, y, width, height in the bar page's CSS
// pixels.
using ButtonRect = std::array<double, 4>;

// The bodies of the commands, one member per command with its arguments as
// read. Every member answers `not_available()` until its subsystem builds it.
// Synchronous members run on the thread that delivers the request (never the
// GTK thread); task members run on the runtime.
class CommandBodies {
 public:
  virtual ~CommandBodies() = default;
  using Task = service::Task<Outcome>;

  // Answered in the bridge.
  virtual Outcome get_state() { return not_available(); }
  virtual Outcome pause_hotkey(bool /*pause*/) { return not_available(); }
  virtual Outcome set_autostart(bool /*on*/) { return not_available(); }
  virtual Outcome copy_text(std::string /*text*/) { return not_available(); }
  virtual Outcome ask_paste_permission() { return not_available(); }
  virtual Outcome open_help() { return not_available(); }
  virtual Outcome save_settings(records::Settings /*settings*/) { return not_available(); }
  virtual Outcome bar_buttons(std::vector<ButtonRect> /*rects*/) { return not_available(); }
  virtual Outcome check_updates() { return not_available(); }
  virtual Outcome retry_now() { return not_available(); }
  virtual Outcome list_mics() { return not_available(); }
  virtual Outcome share_protocol_now(std::string /*id*/) { return not_available(); }
  virtual Outcome rename_speaker(std::string /*id*/, std::string /*label*/, std::string /*name*/) {
    return not_available();
  }
  // Started as tasks by the bridge.
  virtual Task word_suggestions();
  virtual Task import_dragon_words();
  virtual Task share_protocol_to(std::string id, std::string addresses);
  // Synchronous wrappers.
  virtual Outcome clear_history() { return not_available(); }
  virtual Outcome use_original() { return not_available(); }
  virtual Outcome toggle_formulate() { return not_available(); }
  virtual Outcome bar_control(std::string /*action*/, std::optional<std::string> /*id*/) {
    return not_available();
  }
  virtual Outcome delete_recording(std::string /*id*/) { return not_available(); }
  virtual Outcome retry_recording(std::string /*id*/) { return not_available(); }
  virtual Outcome keep_audio(std::string /*id*/) { return not_available(); }
  virtual Outcome calendar_state() { return not_available(); }
  virtual Outcome open_archive() { return not_available(); }
  virtual Outcome account_skip_relogin() { return not_available(); }
  virtual Outcome team_archive_settings(bool /*share_meetings*/, bool /*dictations*/,
                                        std::optional<std::string> /*slack_url*/) {
    return not_available();
  }
  virtual Outcome team_archive_forget() { return not_available(); }
  virtual Outcome team_archive_open_web() { return not_available(); }
  virtual Outcome open_konto() { return not_available(); }
  virtual Outcome open_neuigkeiten() { return not_available(); }
  virtual Outcome open_review_page() { return not_available(); }
  virtual Outcome open_legal(std::string /*page*/) { return not_available(); }
  virtual Outcome list_meetings() { return not_available(); }
  virtual Outcome get_meeting(std::string /*id*/) { return not_available(); }
  virtual Outcome share_protocol_stop(std::string /*id*/) { return not_available(); }
  // `intent` is "start" or "end": what the page's button showed.
  virtual Outcome toggle_meeting(std::string /*intent*/) { return not_available(); }
  virtual Outcome meeting_notice() { return not_available(); }
  virtual Outcome export_meeting(std::string /*id*/) { return not_available(); }
  // Tasks.
  virtual Task rewrite_protocol(std::string id, std::string template_name);
  virtual Task account_state();
  virtual Task account_login(std::string email);
  virtual Task account_verify(std::string request_id, std::string code);
  virtual Task account_logout();
  virtual Task account_delete();
  virtual Task account_google();
  virtual Task account_microsoft();
  virtual Task calendar_connect();
  virtual Task calendar_disconnect();
  virtual Task team_archive_state();
  virtual Task team_archive_enable();
  virtual Task team_archive_join(std::string code);
  virtual Task team_archive_pair();
  virtual Task team_archive_mail(bool on);
  virtual Task team_archive_team_slack(std::string url);
  virtual Task whats_new();
  virtual Task send_review(std::uint8_t rating, std::string text, std::string name,
                           std::string role, std::string city, std::string email, bool publish);
  virtual Task send_support(std::string category, std::string text, std::string email);
};

// How a command runs: to its end inside the dispatch (in the bridge or
// through its wrapper), or as a task that answers when it ends.
enum class RunMode { Inline, Wrapper, Task };

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

// Every command the pages may send, in table order.
std::span<const CommandInfo> command_table();

// The rejection of a name that is not a command.
std::string not_found_text(std::string_view name);

// Handles one request. False, with the request untouched, for a name that is
// not a command (the caller answers `not_found_text`). True otherwise; the
// request's reply then has been answered (inline and wrapper commands) or
// belongs to the started task (task commands, spawned on `tasks`).
bool dispatch_command(CommandRequest& request, CommandBodies& bodies, asio::any_io_executor tasks);

}  // namespace palvorin::shell
