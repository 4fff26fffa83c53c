/*
 * Connects the page's commands to the functions that do the work and shapes their results into one
 * kind of answer: a JSON value, or an error text for the page. Quick commands answer directly,
 * while those that wait for the service or a browser are coroutines that hold the inner task in a
 * local, await it and convert its result. They share the core and the services handed in. The bar,
 * the meeting control and the updater may be absent, so commands that need one check for it first
 * and answer that it is not available.
 */
#include "app/commands.hpp"

#include "account/account.hpp"
#include "account/browser_sign_in.hpp"
#include "account/calendar_connect.hpp"
#include "account/calendar_link.hpp"
#include "app/meeting_commands.hpp"
#include "app/page_links.hpp"
#include "app/recording_commands.hpp"
#include "app/view_state.hpp"
#include "archive/device.hpp"
#include "archive/team_view.hpp"
#include "audio/mic_choice.hpp"
#include "base/brand.hpp"
#include "base/text.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/paste.hpp"
#include "dictation/recording_queue.hpp"
#include "dictation/use_original.hpp"
#include "guards/review.hpp"
#include "guards/support.hpp"
#include "meetings/rewrite.hpp"
#include "meetings/share.hpp"
#include "platform/known_folders.hpp"
#include "records/command_args.hpp"
#include "records/install.hpp"
#include "records/views.hpp"
#include "shell/bar_window.hpp"
#include "store/install.hpp"
#include "store/settings.hpp"

namespace palvorin::app {

namespace {

shell::Outcome refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A ticket answers as a JSON string.
shell::Outcome ticket_reply(const guards::Ticket& ticket) {
  if (!ticket) return std::unexpected(ticket.error());
  return shell::reply_string(*ticket);
}

// A body's outcome without a value answers null.
shell::Outcome null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return shell::reply_null();
}

}  // namespace

// Changes the setting first and then asks for it again, so the answer is the state reported
// afterwards and not simply `on`. A missing `change` and one that fails give the same text.
// Without `enabled`, or when it yields no value, the answer is false.
std::expected<bool, std::string> set_autostart_body(const AutostartSwitch& autostart, bool on) {
  if (!autostart.change || !autostart.change(on))
    return std::unexpected(base::swiss_spelling(kAutostartFailedText));
  if (!autostart.enabled) return false;
  return autostart.enabled().value_or(false);
}

std::filesystem::path AppCommands::data() const {
  return core_.install_entry.data_folder();
}
// fetch_account builds the same folder path itself for its retry, so a new folder name has to be
// set in both places.
std::filesystem::path AppCommands::recordings() const {
  return data() / "recordings";
}
account::AccountApp AppCommands::account_app() const {
  return {core_, services_.tasks, services_.main_changed};
}
archive::ArchiveAccess AppCommands::archive_access() const {
  return archive::app_archive_access(core_);
}

// Autostart that cannot be read is shown as off and does not fail the whole state.
shell::Outcome AppCommands::get_state() {
  bool autostart = false;
  if (services_.autostart.enabled) autostart = services_.autostart.enabled().value_or(false);
  return records::to_json(read_view_state(core_, data(), services_.layout, autostart));
}

shell::Outcome AppCommands::pause_hotkey(bool pause) {
  dictation::pause_hotkey_body(core_, pause);
  return shell::reply_null();
}

// A missing `change` is caught here and answered as not available, so the failure text of
// set_autostart_body reaches the page only when a change was tried and did not succeed.
shell::Outcome AppCommands::set_autostart(bool on) {
  if (!services_.autostart.change) return shell::not_available();
  auto after = set_autostart_body(services_.autostart, on);
  if (!after) return std::unexpected(after.error());
  return shell::reply_bool(*after);
}

// Answers true at once, without reading any state.
shell::Outcome AppCommands::ask_paste_permission() {
  return shell::reply_bool(true);
}

shell::Outcome AppCommands::copy_text(std::string text) {
  return null_or_error(dictation::set_clipboard_text(core_.desktop, text));
}

shell::Outcome AppCommands::meeting_notice() {
  return shell::reply_string(recording_notice_body(core_));
}

shell::Outcome AppCommands::open_help() {
  return null_or_error(open_help_page(services_.opener));
}

// `host` and the services bundle are locals that live only for this call, which is enough because
// the save finishes before the command answers.
shell::Outcome AppCommands::save_settings(records::Settings settings) {
  core::CoreSettingsHost host(core_);
  return null_or_error(store::save_settings(
      host, store::SettingsServices{data(), core_.hotkeys, services_.layout, core_.clock},
      std::move(settings)));
}

shell::Outcome AppCommands::retry_now() {
  dictation::retry_now_body(core_, recordings());
  return shell::reply_null();
}

shell::Outcome AppCommands::check_updates() {
  if (!updates_) return shell::not_available();
  updates_->check_updates();
  return shell::reply_null();
}

shell::Outcome AppCommands::list_mics() {
  return audio::mic_list_json(audio::list_mics_body(*core_.shared.audio_host));
}

shell::Outcome AppCommands::clear_history() {
  return null_or_error(clear_history_body(data()));
}

shell::Outcome AppCommands::delete_recording(std::string id) {
  return null_or_error(delete_recording_body(core_, recordings(), id));
}

shell::Outcome AppCommands::retry_recording(std::string id) {
  return null_or_error(dictation::retry_recording_body(core_, recordings(), id));
}

// A file written into the user's Downloads folder and shown there; the reply
// is its name.
template <class Body>
shell::Outcome AppCommands::to_downloads(Body body, const std::string& id) const {
  // The body gets the recordings folder, the id, the target folder and a callback that shows the
  // file. The callback drops the opener's result, so a file that cannot be shown still answers
  // with its name. Both commands that use this template are in this file, which is why it can be
  // defined here; a use elsewhere would need the definition in the header.
  auto name = body(recordings(), id, platform::downloads_folder(services_.env),
                   [&](const std::filesystem::path& file) { (void)services_.opener.reveal(file); });
  if (!name) return std::unexpected(name.error());
  return shell::reply_string(*name);
}

shell::Outcome AppCommands::keep_audio(std::string id) {
  return to_downloads(keep_audio_body, id);
}

shell::Outcome AppCommands::calendar_state() {
  return records::calendar_state_json(account::calendar_link_view(core_));
}

// There is no error branch: whatever the disconnect yields is answered as the calendar state.
AppCommands::Task AppCommands::calendar_disconnect() {
  auto removing = account::calendar_disconnect(core_, services_.calendar);
  co_return records::calendar_state_json(co_await std::move(removing));
}

shell::Outcome AppCommands::open_archive() {
  return null_or_error(open_recordings_folder(services_.opener, recordings()));
}

shell::Outcome AppCommands::account_skip_relogin() {
  {
    // Held over both the load and the save, so that nobody else taking this lock can change the
    // record in between and have that change overwritten. The inner block releases it before the
    // recordings are retried.
    std::lock_guard lock(core_.install_entry.lock());
    // Saves only when there is a mark to clear; with no record or no mark, the file is left alone.
    if (auto install = store::load_install(core_.install_entry); install && install->relogin) {
      install->relogin.reset();
      (void)store::save_install(core_.install_entry, *install);
    }
  }
  // Runs whether or not a mark was found, so the command always makes the waiting recordings due,
  // as retry_now does.
  dictation::retry_now_body(core_, recordings());
  return shell::reply_null();
}

shell::Outcome AppCommands::team_archive_open_web() {
  return null_or_error(open_archive_web(services_.opener));
}

shell::Outcome AppCommands::open_konto() {
  return null_or_error(open_account_page(services_.opener, core_.api.base_url()));
}

shell::Outcome AppCommands::open_review_page() {
  // The address is copied out of the state first, so the page is opened after `with` has returned.
  const auto address = core_.app_state.with([](core::AppState& s) { return s.review_page; });
  // The `app::` is needed, since the plain name would find this member function and not the free
  // one.
  return null_or_error(app::open_review_page(services_.opener, address));
}

shell::Outcome AppCommands::open_legal(std::string page) {
  return null_or_error(open_legal_page(services_.opener, page));
}

shell::Outcome AppCommands::open_neuigkeiten() {
  return refused(kNotHereText);
}

// Awaits nothing; the co_return alone makes it a coroutine, as its Task return type requires.
AppCommands::Task AppCommands::whats_new() {
  co_return shell::reply_null();
}

namespace {

shell::Outcome view_or_error(const account::AccountResult<records::AccountView>& view) {
  if (!view) return std::unexpected(view.error());
  return records::account_view_json(*view);
}

}  // namespace

// This command and its neighbours bear the same names as the functions they call. Without the
// namespace in front, the call would resolve to the member itself.
AppCommands::Task AppCommands::account_state() {
  auto reading = account::account_state(core_);
  const auto view = co_await std::move(reading);
  co_return view_or_error(view);
}

AppCommands::Task AppCommands::account_login(std::string email) {
  auto asking = account::account_login(core_, std::move(email));
  const auto request_id = co_await std::move(asking);
  // The error is passed on by hand because the two results carry different value types: a plain
  // string inside, a JSON answer outside.
  if (!request_id) co_return std::unexpected(request_id.error());
  co_return shell::reply_string(*request_id);
}

AppCommands::Task AppCommands::account_verify(std::string request_id, std::string code) {
  auto verifying = account::account_verify(account_app(), std::move(request_id), std::move(code));
  const auto view = co_await std::move(verifying);
  co_return view_or_error(view);
}

AppCommands::Task AppCommands::account_logout() {
  auto leaving = account::account_logout(account_app());
  const auto left = co_await std::move(leaving);
  co_return null_or_error(left);
}

AppCommands::Task AppCommands::account_delete() {
  auto deleting = account::account_delete(account_app());
  const auto deleted = co_await std::move(deleting);
  co_return null_or_error(deleted);
}

// The browser flows run only where the brand offers them.
AppCommands::Task AppCommands::account_google() {
  // Decided when the program is built: where the brand lacks browser sign-in, the command refuses
  // before a listener is bound or a page opened.
  if constexpr (!base::kOffersBrowserSignIn) co_return refused(kNotHereText);
  auto signing = browser_sign_in(account::SignInProvider::Google);
  co_return co_await std::move(signing);
}

AppCommands::Task AppCommands::account_microsoft() {
  if constexpr (!base::kOffersBrowserSignIn) co_return refused(kNotHereText);
  auto signing = browser_sign_in(account::SignInProvider::Microsoft);
  co_return co_await std::move(signing);
}

AppCommands::Task AppCommands::calendar_connect() {
  // The calendar has its own switch and its own text, so a brand can offer it independently of
  // browser sign-in.
  if constexpr (!base::kOffersCalendarLink) co_return refused(kNoCalendarText);
  // The time is read when the flow begins, not when the user comes back from the browser, which
  // can be minutes later.
  auto connecting = account::connect_calendar(core_.api, core_, core_.clock.now_millis(),
                                              browser_ports(), services_.calendar);
  const auto state = co_await std::move(connecting);
  if (!state) co_return std::unexpected(state.error());
  co_return records::calendar_state_json(*state);
}

// The common path of both provider commands. It does not check the brand itself, so a new caller
// has to do that first, as those two do.
AppCommands::Task AppCommands::browser_sign_in(account::SignInProvider provider) {
  auto signing = account::browser_sign_in(account_app(), provider, browser_ports());
  const auto view = co_await std::move(signing);
  co_return view_or_error(view);
}

// Only the clock and the sleeper are given, so the limit keeps its default of 600000 ms, that is
// 10 minutes of 60 seconds. WaitTiming holds both as references, so the core has to outlive every
// wait started with these ports.
account::BrowserPorts AppCommands::browser_ports() const {
  return {services_.opener, account::WaitTiming{core_.clock, core_.sleeper}};
}

AppCommands::Task AppCommands::team_archive_state() {
  auto asking = archive::team_archive_state(archive_access());
  const archive::TeamArchiveView view = co_await std::move(asking);
  co_return archive::team_archive_view_json(view);
}

AppCommands::Task AppCommands::team_archive_enable() {
  auto setting_up = archive::archive_setup(archive_access(), core_.clock.now_millis());
  const auto recovery = co_await std::move(setting_up);
  // On success the page gets the string from the setup unchanged; this command keeps no copy of
  // it.
  if (!recovery) co_return std::unexpected(recovery.error());
  co_return shell::reply_string(*recovery);
}

AppCommands::Task AppCommands::team_archive_pair() {
  auto pairing = archive::archive_create_pairing(archive_access());
  const auto code = co_await std::move(pairing);
  if (!code) co_return std::unexpected(code.error());
  co_return shell::reply_string(*code);
}

AppCommands::Task AppCommands::team_archive_join(std::string code) {
  auto joining = archive::archive_join(archive_access(), std::move(code), core_.clock.now_millis());
  const auto joined = co_await std::move(joining);
  co_return null_or_error(joined);
}

AppCommands::Task AppCommands::team_archive_mail(bool on) {
  auto asking = archive::team_archive_mail(archive_access(), on);
  co_return null_or_error(co_await std::move(asking));
}

AppCommands::Task AppCommands::team_archive_team_slack(std::string url) {
  auto asking = archive::team_archive_team_slack(archive_access(), std::move(url));
  co_return null_or_error(co_await std::move(asking));
}

shell::Outcome AppCommands::team_archive_settings(bool share_meetings, bool dictations,
                                                  std::optional<std::string> slack_url) {
  auto saved = archive::archive_settings(archive_access().membership, recordings(), share_meetings,
                                         dictations, slack_url);
  // Signals only after a successful save; a failed one changes nothing that would need new work,
  // and its error goes to the page.
  if (saved) core_.work_notify->notify();
  return null_or_error(saved);
}

AppCommands::Task AppCommands::share_protocol_to(std::string id, std::string addresses) {
  // A local name for the core lets the callback below capture the core itself instead of `this`.
  core::Core& core = core_;
  // The callback takes the time as an argument, so the sharing code decides at which moment the
  // account is refreshed.
  auto sharing = meetings::share_protocol_to(
      meetings::ShareCommands{
          core, recordings(), protocol_seal_,
          [&core](std::uint64_t now) { return account::refresh_account(core, now); }},
      std::move(id), std::move(addresses));
  auto answer = co_await std::move(sharing);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return shell::reply_string(*answer);
}

shell::Outcome AppCommands::share_protocol_now(std::string id) {
  return null_or_error(meetings::share_protocol_now(core_, recordings(), id));
}

shell::Outcome AppCommands::share_protocol_stop(std::string id) {
  return null_or_error(meetings::share_protocol_stop(core_, recordings(), id));
}

// Nothing is reported back from the forgetting, so the answer is null in every case.
shell::Outcome AppCommands::team_archive_forget() {
  archive::archive_forget(archive_access().membership);
  return shell::reply_null();
}

AppCommands::Task AppCommands::send_review(std::uint8_t rating, std::string text, std::string name,
                                           std::string role, std::string city, std::string email,
                                           bool publish) {
  // Review takes `publish` third, while the command has it last. Name, role, city and e-mail are
  // all strings, so two of them swapped would still compile and be sent under the wrong heading.
  auto sending = guards::send_review(
      core_.api, guards::Review{rating, std::move(text), publish, std::move(name), std::move(role),
                                std::move(city), std::move(email)});
  co_return ticket_reply(co_await std::move(sending));
}

AppCommands::Task AppCommands::send_support(std::string category, std::string text,
                                            std::string email) {
  auto sending =
      guards::send_support(core_.api, std::move(category), std::move(text), std::move(email));
  co_return ticket_reply(co_await std::move(sending));
}

// The settings are passed as a callback that copies them on each call, so the suggestions work
// with the settings of that moment and not of the command's start. The callback holds `this`, so
// the command object has to outlive the task.
AppCommands::Task AppCommands::word_suggestions() {
  // Named first, then awaited: g++ 12 mishandles captures of temporaries
  // inside a co_await expression.
  auto suggesting = dictation::word_suggestions(
      [this] { return core_.app_state.with([](core::AppState& s) { return s.current_settings; }); },
      words_.data_dir, words_.blocking);
  co_return co_await std::move(suggesting);
}

AppCommands::Task AppCommands::import_dragon_words() {
  auto importing = dictation::import_dragon_words(dictation::ImportPorts{
      words_.file_dialog, words_.run_on_main,
      [this] {
        // Copies only the fixups, since the import is handed nothing else of the settings.
        return core_.app_state.with([](core::AppState& s) { return s.current_settings.fixups; });
      },
      words_.blocking});
  co_return co_await std::move(importing);
}

shell::Outcome AppCommands::bar_buttons(std::vector<shell::ButtonRect> rects) {
  shell::set_bar_buttons(core_, std::move(rects));
  return shell::reply_null();
}

shell::Outcome AppCommands::bar_control(std::string action, std::optional<std::string> id) {
  // The bar is checked before the action is looked at, so without a bar even an unknown action
  // answers not available.
  if (!bar_) return shell::not_available();
  dictation::handle_bar_action(*bar_, action, id);
  return shell::reply_null();
}

// Despite the name it does not flip the current state: the page says which way to go. The match is
// exact, so "Start" is rejected like any other word; "pause" gives "unknown variant `pause`,
// expected `start` or `end`", wrapped with the argument and command names.
shell::Outcome AppCommands::toggle_meeting(std::string intent) {
  if (!meeting_) return shell::not_available();
  if (intent != "start" && intent != "end")
    return std::unexpected(records::invalid_args_text(
        "intent", "toggle_meeting", "unknown variant `" + intent + "`, expected `start` or `end`"));
  // Only two words get past the check, so anything but "start" means "end" here. The same flag is
  // the answer: true after a start, false after an end.
  const bool start = intent == "start";
  if (auto done = meeting_->act(start ? core::MeetingIntent::Start : core::MeetingIntent::End);
      !done)
    return std::unexpected(done.error());
  return shell::reply_bool(start);
}

shell::Outcome AppCommands::list_meetings() {
  return list_meetings_body(recordings());
}

shell::Outcome AppCommands::get_meeting(std::string id) {
  return get_meeting_body(account_app(), recordings(), id);
}

shell::Outcome AppCommands::rename_speaker(std::string id, std::string label, std::string name) {
  return null_or_error(rename_speaker_body(core_, recordings(), id, label, name));
}

AppCommands::Task AppCommands::rewrite_protocol(std::string id, std::string template_name) {
  // The callback captures its own `membership`, taken out of the temporary that archive_access()
  // returns. It therefore stays usable while the rewrite is suspended, long after that temporary
  // is gone.
  auto rewriting = meetings::rewrite_protocol(
      core_, recordings(), std::move(id), std::move(template_name),
      [membership = archive_access().membership](std::string_view recording) {
        return archive::mark_for_resend(membership, recording);
      });
  co_return null_or_error(co_await std::move(rewriting));
}

// Takes the same path as keep_audio, so export_meeting_body has to accept the same four arguments
// and return a name or an error.
shell::Outcome AppCommands::export_meeting(std::string id) {
  return to_downloads(export_meeting_body, id);
}

shell::Outcome AppCommands::use_original() {
  if (!bar_) return shell::not_available();
  dictation::use_original_body(core_, dictation::swap_bar_of(*bar_));
  return shell::reply_null();
}

shell::Outcome AppCommands::toggle_formulate() {
  if (!bar_) return shell::not_available();
  // The phase is tested and the flag flipped in one visit to the state, so the decision and the
  // change belong together. During a recording, false becomes true and the result is true; in any
  // other phase the flag stays as it is and the result is false.
  const bool recording = core_.app_state.with([](core::AppState& s) {
    if (s.dictation_phase != core::DictationPhase::Recording) return false;
    s.formulate = !s.formulate;
    return true;
  });
  // The bar is redrawn after `with` has returned, and only if the flag changed. The page gets null
  // either way, so it cannot tell from the answer whether anything was switched.
  if (recording) dictation::update_dictation_bar(*bar_);
  return shell::reply_null();
}

}  // namespace palvorin::app
