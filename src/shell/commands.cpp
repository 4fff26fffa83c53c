/*
 * Turns a command name with JSON arguments into a call of a CommandBodies method and one answer
 * through the request's Reply. dispatch_command finds the name in kCommands and either runs the
 * entry's function before it returns or spawns run_task on the given executor. Both ways read the
 * arguments through Args, which keeps the first failure, and that failure becomes the answer in
 * place of the body's. A Reply that is dropped or overwritten while still open answers with
 * kDroppedText, so the asker is not left waiting.
 */
#include "shell/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include "records/command_args.hpp"
#include "records/json.hpp"
#include "store/settings.hpp"

namespace palvorin::shell {

Outcome not_available() {
  return std::unexpected(std::string(kNotAvailableText));
}

// The reply helpers give JSON text, not plain values: a string comes back encoded as a JSON
// string.
std::string reply_null() {
  return "null";
}
std::string reply_bool(bool value) {
  return value ? "true" : "false";
}
std::string reply_string(std::string_view value) {
  std::string out;
  records::append_json_string(out, value);
  return out;
}

// The reply held so far is answered as dropped before its state is replaced, since nobody could
// answer it afterwards. Without the self-assignment test, moving a reply onto itself would answer
// it as dropped. The sink must not throw here, because the operator is noexcept.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    answer(std::unexpected(std::string(kDroppedText)));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Does nothing after an earlier answer, so it takes effect only for a reply that was forgotten or
// whose task was dropped.
Reply::~Reply() {
  answer(std::unexpected(std::string(kDroppedText)));
}

// The exchange lets the first call through and turns later ones into no-ops, even when two threads
// answer at once. The sink runs directly on the calling thread. Without a state there is nothing
// to answer.
void Reply::answer(Outcome outcome) {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(std::move(outcome));
}

// This and the task bodies below ignore their arguments and end with kNotAvailableText as soon as
// they are awaited.
CommandBodies::Task CommandBodies::word_suggestions() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::import_dragon_words() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::share_protocol_to(std::string, std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::rewrite_protocol(std::string, std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_state() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_login(std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_verify(std::string, std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_logout() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_delete() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_google() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::account_microsoft() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::calendar_connect() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::calendar_disconnect() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_state() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_enable() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_join(std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_pair() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_mail(bool) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::team_archive_team_slack(std::string) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::whats_new() {
  co_return not_available();
}
CommandBodies::Task CommandBodies::send_review(std::uint8_t, std::string, std::string, std::string,
                                               std::string, std::string, bool) {
  co_return not_available();
}
CommandBodies::Task CommandBodies::send_support(std::string, std::string, std::string) {
  co_return not_available();
}

// For example, the name "foo" gives "Command foo not found". dispatch_command does not send this
// text itself; it only reports an unknown name by returning false.
std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

namespace {

// Reads a command's arguments by key, in the order the reads are made. The
// first failure is kept and every later read is skipped; the body then does
// not run.
class Args {
 public:
  // Keeps a reference to the JSON and a view of the name, so both must outlive this object.
  Args(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

  // Must be looked at before a body is called: after a failure the readers hand out placeholders
  // such as an empty string, false or 0.
  const std::optional<std::string>& error() const { return error_; }

  std::string str(std::string_view key) {
    const auto* v = required(key);
    if (!v) return {};
    // The comma runs invalid(), which records the error, and then returns the placeholder. The
    // other readers use the same form.
    if (!v->is_string()) return invalid(key, "expected a string"), std::string();
    return v->get<std::string>();
  }

  bool boolean(std::string_view key) {
    const auto* v = required(key);
    if (!v) return false;
    if (!v->is_boolean()) return invalid(key, "expected a boolean"), false;
    return v->get<bool>();
  }

  // A string; null and an absent key both mean none.
  std::optional<std::string> opt_str(std::string_view key) {
    const auto* v = present(key);
    if (!v || v->is_null()) return std::nullopt;
    // Optional covers only null and absence: an "id" of 5 is still an error and not treated as
    // none.
    if (!v->is_string()) return invalid(key, "expected a string or null"), std::nullopt;
    return v->get<std::string>();
  }

  // A number without fraction from 0 to 255.
  std::uint8_t u8(std::string_view key) {
    const auto* v = required(key);
    if (!v) return 0;
    constexpr std::string_view reason = "expected a whole number from 0 to 255";
    // The range is tested on the wide type before narrowing, else 256 would arrive as 0. A value
    // such as 5.0 is stored as a floating-point number, so it passes neither this test nor the
    // next and is refused.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 255) return v->get<std::uint8_t>();
    // Covers values held as signed integers. Unsigned ones above 255 also get here and are refused
    // again: 256 is over the limit, and one too large for int64_t turns negative.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 255)
      return v->get<std::uint8_t>();
    return invalid(key, reason), 0;
  }

  // An array of arrays of exactly four numbers each.
  std::vector<ButtonRect> rects(std::string_view key) {
    // One bad item refuses the whole list: [[10, 20, 30, 40], [1, 2, 3]] gives no rectangles at
    // all. An empty array is valid and gives an empty list.
    const auto* v = required(key);
    if (!v) return {};
    constexpr std::string_view reason = "expected an array of [x, y, width, height] arrays";
    if (!v->is_array()) return invalid(key, reason), std::vector<ButtonRect>();
    std::vector<ButtonRect> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
      // The size alone would not do, as an object with four members also has size 4.
      if (!item.is_array() || item.size() != 4)
        return invalid(key, reason), std::vector<ButtonRect>();
      ButtonRect rect{};
      for (std::size_t i = 0; i < 4; ++i) {
        if (!item[i].is_number()) return invalid(key, reason), std::vector<ButtonRect>();
        rect[i] = item[i].get<double>();
      }
      out.push_back(rect);
    }
    return out;
  }

  records::Settings settings(std::string_view key) {
    const auto* v = required(key);
    if (!v) return {};
    // The parser's own error text becomes the reason in the command's error.
    auto parsed = store::parse_settings_arg(*v);
    if (!parsed) return invalid(key, parsed.error()), records::Settings();
    return std::move(*parsed);
  }

 private:
  // The result points into the caller's JSON. Arguments that are not an object count as having no
  // keys: an optional read then gives none, a required one reports its key as missing, and a
  // command without arguments runs regardless.
  const nlohmann::json* present(std::string_view key) {
    if (error_ || !args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  const nlohmann::json* required(std::string_view key) {
    // present() also gives nullptr after an earlier error, so without this test the next read
    // would replace the first message with one about a missing key.
    if (error_) return nullptr;
    const auto* v = present(key);
    if (!v) {
      // For account_verify without its first argument this gives "command account_verify missing
      // required key requestId".
      std::string text = "command ";
      text.append(command_).append(" missing required key ").append(key);
      error_ = std::move(text);
    }
    return v;
  }

  // Overwrites error_ without a test; the readers get here only with a value that present() found,
  // which means no error was kept before.
  void invalid(std::string_view key, std::string_view reason) {
    error_ = records::invalid_args_text(key, command_, reason);
  }

  const nlohmann::json& args_;
  std::string_view command_;
  std::optional<std::string> error_;
};

using Bodies = CommandBodies;

// Runs a body with arguments already read, unless a read failed.
template <class... P, class... A>
Outcome call(Args& a, Bodies& b, Outcome (Bodies::*body)(P...), std::tuple<A...> args) {
  if (a.error()) return std::unexpected(*a.error());
  // Unpacks the tuple into the body's parameters, moving each value. P and A are deduced apart, so
  // the values read need only convert to the parameter types.
  return std::apply([&](auto&&... v) { return (b.*body)(std::move(v)...); }, std::move(args));
}

// Wraps an argument error in a task, so that start() has the same result type on both paths. The
// text is taken by value because the coroutine may run after the caller's string is gone.
service::Task<Outcome> failed(std::string text) {
  co_return std::unexpected(std::move(text));
}

// The counterpart of call() for bodies that are coroutines. The arguments are already read here,
// so after a failed read the body's task is never created.
template <class... P, class... A>
Bodies::Task start(Args& a, Bodies& b, Bodies::Task (Bodies::*body)(P...), std::tuple<A...> args) {
  if (a.error()) return failed(*a.error());
  return std::apply([&](auto&&... v) { return (b.*body)(std::move(v)...); }, std::move(args));
}

using Run = Outcome (*)(Args&, Bodies&);
using Start = Bodies::Task (*)(Args&, Bodies&);

// Each row sets exactly one of the two functions. dispatch_command chooses by whether `run` is set
// and does not look at the mode in `info`, so the two must agree.
struct Command {
  CommandInfo info;
  Run run = nullptr;      // inline and wrapper commands
  Start start = nullptr;  // task commands
};

// Arguments are read inside braces, which fixes their order to the table's.
#define NOARGS(name) [](Args& a, Bodies& b) { return call(a, b, &Bodies::name, std::tuple<>{}); }
// The rows' argument expressions name `a`, which becomes the lambda's parameter on expansion. With
// the reads in fixed order, a rename_speaker call lacking both "id" and "label" is always refused
// for "id". The lambdas capture nothing, which lets them convert to the plain function pointers.
#define ARGS(name, ...) \
  [](Args& a, Bodies& b) { return call(a, b, &Bodies::name, std::tuple{__VA_ARGS__}); }
#define TASK(name) [](Args& a, Bodies& b) { return start(a, b, &Bodies::name, std::tuple<>{}); }
#define TASK_ARGS(name, ...) \
  [](Args& a, Bodies& b) { return start(a, b, &Bodies::name, std::tuple{__VA_ARGS__}); }

// dispatch_command treats these two modes alike; the difference is only passed on through
// command_table().
constexpr RunMode kInline = RunMode::Inline;
constexpr RunMode kWrapper = RunMode::Wrapper;

// The strings given to the readers are the JSON keys the caller must send, spelled exactly so, as
// in "shareMeetings". The reads must stand in the order of the body's parameters: two swapped
// string reads would still compile. A new task command needs nullptr in the place of `run`.
const Command kCommands[] = {
    {{"get_state", kInline}, NOARGS(get_state)},
    {{"pause_hotkey", kInline}, ARGS(pause_hotkey, a.boolean("pause"))},
    {{"set_autostart", kInline}, ARGS(set_autostart, a.boolean("on"))},
    {{"copy_text", kInline}, ARGS(copy_text, a.str("text"))},
    {{"ask_paste_permission", kInline}, NOARGS(ask_paste_permission)},
    {{"open_help", kInline}, NOARGS(open_help)},
    {{"save_settings", kInline}, ARGS(save_settings, a.settings("settings"))},
    {{"bar_buttons", kInline}, ARGS(bar_buttons, a.rects("rects"))},
    {{"check_updates", kInline}, NOARGS(check_updates)},
    {{"retry_now", kInline}, NOARGS(retry_now)},
    {{"list_mics", kInline}, NOARGS(list_mics)},
    {{"share_protocol_now", kInline}, ARGS(share_protocol_now, a.str("id"))},
    {{"rename_speaker", kInline}, ARGS(rename_speaker, a.str("id"), a.str("label"), a.str("name"))},
    {{"word_suggestions", RunMode::Task}, nullptr, TASK(word_suggestions)},
    {{"import_dragon_words", RunMode::Task}, nullptr, TASK(import_dragon_words)},
    {{"share_protocol_to", RunMode::Task},
     nullptr,
     TASK_ARGS(share_protocol_to, a.str("id"), a.str("addresses"))},
    {{"clear_history", kWrapper}, NOARGS(clear_history)},
    {{"use_original", kWrapper}, NOARGS(use_original)},
    {{"toggle_formulate", kWrapper}, NOARGS(toggle_formulate)},
    {{"bar_control", kWrapper}, ARGS(bar_control, a.str("action"), a.opt_str("id"))},
    {{"delete_recording", kWrapper}, ARGS(delete_recording, a.str("id"))},
    {{"retry_recording", kWrapper}, ARGS(retry_recording, a.str("id"))},
    {{"keep_audio", kWrapper}, ARGS(keep_audio, a.str("id"))},
    {{"calendar_state", kWrapper}, NOARGS(calendar_state)},
    {{"open_archive", kWrapper}, NOARGS(open_archive)},
    {{"account_skip_relogin", kWrapper}, NOARGS(account_skip_relogin)},
    {{"team_archive_settings", kWrapper},
     ARGS(team_archive_settings, a.boolean("shareMeetings"), a.boolean("dictations"),
          a.opt_str("slackUrl"))},
    {{"team_archive_forget", kWrapper}, NOARGS(team_archive_forget)},
    {{"team_archive_open_web", kWrapper}, NOARGS(team_archive_open_web)},
    {{"open_konto", kWrapper}, NOARGS(open_konto)},
    {{"open_neuigkeiten", kWrapper}, NOARGS(open_neuigkeiten)},
    {{"open_review_page", kWrapper}, NOARGS(open_review_page)},
    {{"open_legal", kWrapper}, ARGS(open_legal, a.str("page"))},
    {{"list_meetings", kWrapper}, NOARGS(list_meetings)},
    {{"get_meeting", kWrapper}, ARGS(get_meeting, a.str("id"))},
    {{"share_protocol_stop", kWrapper}, ARGS(share_protocol_stop, a.str("id"))},
    {{"toggle_meeting", kWrapper}, ARGS(toggle_meeting, a.str("intent"))},
    {{"meeting_notice", kWrapper}, NOARGS(meeting_notice)},
    {{"export_meeting", kWrapper}, ARGS(export_meeting, a.str("id"))},
    {{"rewrite_protocol", RunMode::Task},
     nullptr,
     TASK_ARGS(rewrite_protocol, a.str("id"), a.str("template"))},
    {{"account_state", RunMode::Task}, nullptr, TASK(account_state)},
    {{"account_login", RunMode::Task}, nullptr, TASK_ARGS(account_login, a.str("email"))},
    {{"account_verify", RunMode::Task},
     nullptr,
     TASK_ARGS(account_verify, a.str("requestId"), a.str("code"))},
    {{"account_logout", RunMode::Task}, nullptr, TASK(account_logout)},
    {{"account_delete", RunMode::Task}, nullptr, TASK(account_delete)},
    {{"account_google", RunMode::Task}, nullptr, TASK(account_google)},
    {{"account_microsoft", RunMode::Task}, nullptr, TASK(account_microsoft)},
    {{"calendar_connect", RunMode::Task}, nullptr, TASK(calendar_connect)},
    {{"calendar_disconnect", RunMode::Task}, nullptr, TASK(calendar_disconnect)},
    {{"team_archive_state", RunMode::Task}, nullptr, TASK(team_archive_state)},
    {{"team_archive_enable", RunMode::Task}, nullptr, TASK(team_archive_enable)},
    {{"team_archive_join", RunMode::Task}, nullptr, TASK_ARGS(team_archive_join, a.str("code"))},
    {{"team_archive_pair", RunMode::Task}, nullptr, TASK(team_archive_pair)},
    {{"team_archive_mail", RunMode::Task}, nullptr, TASK_ARGS(team_archive_mail, a.boolean("on"))},
    {{"team_archive_team_slack", RunMode::Task},
     nullptr,
     TASK_ARGS(team_archive_team_slack, a.str("url"))},
    {{"whats_new", RunMode::Task}, nullptr, TASK(whats_new)},
    {{"send_review", RunMode::Task},
     nullptr,
     TASK_ARGS(send_review, a.u8("rating"), a.str("text"), a.str("name"), a.str("role"),
               a.str("city"), a.str("email"), a.boolean("publish"))},
    {{"send_support", RunMode::Task},
     nullptr,
     TASK_ARGS(send_support, a.str("category"), a.str("text"), a.str("email"))},
};

#undef NOARGS
#undef ARGS
#undef TASK
#undef TASK_ARGS

// Must match the table: "get_state" has 9 characters and "team_archive_team_slack" has 23. A new
// name outside this range would be listed by command_table() but never found.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 23;

// A copy of the table's public part in the same order, without the function pointers. It has to
// stay below kCommands, which it reads while it is initialised.
const std::array<CommandInfo, std::size(kCommands)> kInfos = [] {
  std::array<CommandInfo, std::size(kCommands)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCommands[i].info;
  return out;
}();

// Names outside the table's length range are refused before any comparison;
// inside it only names of the same length are compared.
const Command* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& c : kCommands) {
    if (c.info.name.size() == name.size() && c.info.name == name) return &c;
  }
  return nullptr;
}

// A task command: reads its arguments when it first runs and answers when it
// ends. A task dropped before its end answers through its reply's destructor.
service::Task<void> run_task(Start start, std::string name, nlohmann::json args, Bodies& bodies,
                             Reply reply) {
  Outcome outcome;
  try {
    // Refers to `args` and `name`, which are parameters held by value in the coroutine, so they
    // stay alive while the body is suspended.
    Args a(args, name);
    outcome = co_await start(a, bodies);
  } catch (const std::exception&) {
    // Covers exceptions from the reads as well as from the body. Their text is not passed on; the
    // asker gets the same answer as for a dropped reply.
    outcome = std::unexpected(std::string(kDroppedText));
  }
  reply.answer(std::move(outcome));
}

}  // namespace

std::span<const CommandInfo> command_table() {
  return kInfos;
}

// False means the name is unknown, with the request untouched and unanswered, so the caller must
// answer it. True means the command was taken on, not that it succeeded: bad arguments also give
// true, with the error in the reply. `bodies` is passed to tasks by reference and must outlive
// them.
bool dispatch_command(CommandRequest& request, CommandBodies& bodies, asio::any_io_executor tasks) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  if (command->run) {
    Args a(request.args, command->info.name);
    // The body runs on the calling thread, and its answer is sent before this returns. Unlike in
    // run_task, an exception is not caught here and reaches the caller.
    request.reply.answer(command->run(a, bodies));
    return true;
  }
  // Arguments and reply are moved into the coroutine, so the caller may discard the request at
  // once but must not use those two members again.
  asio::co_spawn(tasks,
                 run_task(command->start, std::string(command->info.name), std::move(request.args),
                          bodies, std::move(request.reply)),
                 asio::detached);
  return true;
}

}  // namespace palvorin::shell
