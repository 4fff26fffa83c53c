// A test-only stand-in for the web view: serves the program's pages and
// answers their commands over 127.0.0.1, so that a browser can drive them
// against the real command table and the real recording bar.
//
// Prints "<port> <token> <data folder> <home>" on its first line and ends
// when its input ends. Every request must name this address as its Host (and
// as its Origin when it has one); command, event and control requests must
// also carry the token. The capture, the dictation run and the bar's meeting
// side are a log; the main window's meetings start and end in a real meeting
// run over a capture that records nothing. The main window's commands run the
// program's own bodies over the data folder, which the test fills as it
// likes, and a fake of the maker's service, which the test scripts, except
// for commands a test gives scripted replies (below). The updates run for
// real over a scripted updater; their notices go to the bar and into the
// log's effects, and their restart is only logged.
//
//   GET  /ui/<file>            a page file, as built into the program
//   POST /command              the bar's {"cmd", "args"} -> {"ok", "text"}
//   POST /command?window=main  the same for the main window
//   POST /events?after=N       events after the N-th, waiting up to 2 s
//   POST /control/reset        forgets events, logs and state
//   POST /control/push         an OverlayState to push
//   POST /control/dictation    {"id"}: a dictation of that id records
//   POST /control/dictation-bar  the running dictation's bar
//   POST /control/confirm      the tray's discard item
//   POST /control/start        {"taken": [shortcut...]}: other programs hold
//                              these; the settings are read from the data
//                              folder and the shortcut registered, as at start
//   POST /control/script       {"<command>": {"reply": v} or {"error": text}}
//   POST /control/updates      {"checks": [...]}: the feed's answers in turn,
//                              a version, null (nothing newer) or "!<error>"
//   POST /control/service      {"method", "path", "replies": [{"status", "body"}...]}:
//                              the fake service's answers to that request
//   POST /control/install      {"email", "relogin"} (texts or null): the stored
//                              installation record, registered with the fake
//   GET  /control/log          {"commands": [...], "effects": [...], "rects": [...],
//                               "sent": [[cmd, args]...] of the main window,
//                               "service": [[method, path, body]...] since the reset}

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/calendar_link.hpp"
#include "app/commands.hpp"
#include "dictation/bar.hpp"
#include "dictation/hotkey.hpp"
#include "fakes/fake_service.hpp"
#include "guards/updates.hpp"
#include "meetings/meeting_run.hpp"
#include "platform/fake/audio_session.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/opener.hpp"
#include "platform/fake/shell.hpp"
#include "platform/fake/updater.hpp"
#include "shell/bar_window.hpp"
#include "shell/commands.hpp"
#include "shell/pages.hpp"
#include "shell/windows.hpp"
#include "store/install.hpp"
#include "store/settings.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin {
namespace {

using nlohmann::json;

struct Log {
  std::mutex mu;
  json commands = json::array();
  json effects = json::array();
  json sent = json::array();  // the main window's commands with their arguments
  void command(json entry) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(entry));
  }
  void effect(std::string what) {
    std::lock_guard lock(mu);
    effects.push_back(std::move(what));
  }
};

class LoggedPeers final : public dictation::BarPeers {
 public:
  explicit LoggedPeers(Log& log) : log_(log) {}
  dictation::CaptureView capture_view(const core::ActiveRecording&) override {
    return {.seconds = 12.0, .paused = paused_};
  }
  void set_capture_paused(const core::ActiveRecording&, bool paused) override { paused_ = paused; }
  std::optional<std::string> field_kind_label(std::string_view) override { return std::nullopt; }
  void finish_dictation_recording(bool) override { log_.effect("finish dictation"); }
  void cancel_dictation() override { log_.effect("cancel dictation"); }
  void restore_output_volume() override {}
  void duck_output_volume() override {}
  std::optional<dictation::OverlayState> meeting_bar_state() override { return std::nullopt; }
  void stop_meeting_recording() override { log_.effect("stop meeting"); }
  void discard_meeting_recording() override { log_.effect("discard meeting"); }
  std::expected<void, std::string> start_meeting_recording() override {
    log_.effect("start meeting");
    return {};
  }
  void copy_recording_notice() override { log_.effect("copy notice"); }
  dictation::OverlayState call_offer_state(bool) override {
    return {
        .kind = "offer", .label = "Kopiert. In den Chat einfügen, dann aufnehmen.", .offer = true};
  }
  void build_tray_menu() override {}
  void bar_shown() override {}

 private:
  Log& log_;
  std::atomic<bool> paused_{false};
};

// The main window's meeting run: a capture that records nothing, cues and
// windows as a log.
class LoggedMeetingPeers final : public meetings::MeetingPeers {
 public:
  explicit LoggedMeetingPeers(Log& log) : log_(log) {}
  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const std::filesystem::path& folder) override {
    log_.effect("capture " + folder.filename().string());
    auto handle = std::make_shared<audio::CaptureHandle>();
    handle->status_mu = std::make_shared<std::mutex>();
    handle->status = std::make_shared<audio::CaptureStatus>();
    return handle;
  }
  void stop_capture(std::shared_ptr<audio::CaptureHandle>) override {
    log_.effect("capture stopped");
  }
  void play_cue(std::span<const audio::CueNote>) override {}
  void open_meetings_tab() override {}
  void changed() override { log_.effect("main changed"); }

 private:
  Log& log_;
};

// The bar's commands, logged as received and then run for real.
class BarBodies final : public shell::CommandBodies {
 public:
  BarBodies(dictation::BarApp& app, Log& log) : app_(app), log_(log) {}
  shell::Outcome bar_buttons(std::vector<shell::ButtonRect> rects) override {
    log_.command({"bar_buttons", rects});
    shell::set_bar_buttons(app_.core, std::move(rects));
    return shell::reply_null();
  }
  shell::Outcome bar_control(std::string action, std::optional<std::string> id) override {
    log_.command(id ? json{"bar_control", action, *id} : json{"bar_control", action});
    dictation::handle_bar_action(app_, action, id);
    return shell::reply_null();
  }
  shell::Outcome use_original() override {
    log_.command({"use_original"});
    return shell::reply_null();
  }
  shell::Outcome toggle_formulate() override {
    log_.command({"toggle_formulate"});
    return shell::reply_null();
  }

 private:
  dictation::BarApp& app_;
  Log& log_;
};

// SCRIPTED REPLIES: a test may answer a command of the main window from
// this table instead of its real body: {"reply": value} or {"error": text}.
// Every command without an entry runs its real body.
json scripted_defaults() {
  return json::object();
}

// The fake service as a reset leaves it: it knows this installation, offers
// accounts, nobody is signed in, every account request succeeds and every
// support request gets a ticket.
void script_service_defaults(fakes::FakeService& service) {
  using fakes::Reply;
  service.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
  service.script("GET", "/v1/account", {Reply::json(200, "{}")});
  service.script("GET", "/v1/me", {Reply::json(200, "{}")});
  service.script("POST", "/v1/account/login", {Reply::json(200, R"({"requestId":"req-1"})")});
  service.script("POST", "/v1/account/verify", {Reply::json(200, "{}")});
  service.script("POST", "/v1/account/logout", {Reply::json(200, "{}")});
  service.script("DELETE", "/v1/account", {Reply::json(200, "{}")});
  service.script("POST", "/v1/support", {Reply::json(200, R"({"ticket":"T-1"})")});
}

std::string random_token() {
  std::random_device device;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out.push_back(kHex[device() % 16]);
  return out;
}

dictation::OverlayState state_from(const json& j) {
  dictation::OverlayState s;
  s.kind = j.value("kind", "");
  s.label = j.value("label", "");
  s.started_at = j.value("startedAt", std::uint64_t{0});
  if (j.contains("action") && j["action"].is_string()) s.action = j["action"].get<std::string>();
  if (j.contains("formulate") && j["formulate"].is_boolean())
    s.formulate = j["formulate"].get<bool>();
  s.controls = j.value("controls", false);
  s.paused = j.value("paused", false);
  s.allow = j.value("allow", false);
  s.offer = j.value("offer", false);
  s.id = j.value("id", "");
  return s;
}

int run() {
  fakes::FakeService service;
  script_service_defaults(service);
  std::atomic<std::size_t> service_seen{0};  // requests before the last reset
  core::FakeCore fake(service.base_url(), 2);
  platform::fake::FakeShell desktop;
  auto* window = static_cast<platform::fake::FakeWindow*>(
      *desktop.create_window(shell::overlay_window_spec()));
  const auto layout = platform::fake::FakeKeyLayout::us();
  Log log;
  LoggedPeers peers(log);
  dictation::BarApp bar{fake.core, desktop, layout, peers, fake.runtime.executor()};
  BarBodies bodies(bar, log);

  // The main window's bodies over the fake core's data folder; Downloads
  // lives in a home folder of its own, so that a test may empty the data
  // folder whole.
  testing::TempDir home;
  std::filesystem::create_directory(home.path() / "Downloads");
  platform::fake::FakeFileDialog dialog;
  platform::fake::FakeOpener opener;
  std::atomic<bool> autostart{false};
  app::AppCommands main_bodies(
      fake.core,
      app::WordServices{fake.dir.path(), fake.runtime.blocking_executor(), dialog,
                        [](std::function<void()> job) {
                          job();
                          return true;
                        }},
      app::CommandServices{opener, layout, platform::fixed_env({{"HOME", home.path().string()}}),
                           app::AutostartSwitch{[&]() -> std::expected<bool, std::string> {
                                                  return autostart.load();
                                                },
                                                [&](bool on) -> std::expected<void, std::string> {
                                                  autostart = on;
                                                  return {};
                                                }},
                           fake.runtime.executor(), [&log] { log.effect("main changed"); }});
  std::mutex script_mu;
  json script = scripted_defaults();

  platform::fake::FakeUpdates updater;
  guards::Updates updates(guards::UpdateServices{
      fake.core, desktop, fake.dir.path(), updater.factory(),
      platform::UpdaterSettings{"https://updates.invalid/linux.json", "key", "1.3.10",
                                fake.dir.path() / "palvorin"},
      fake.runtime.executor(), fake.runtime.blocking_executor(), account::wait_on_timer,
      [&](std::string_view kind, std::string text) {
        log.effect("notice " + std::string(kind) + " " + text);
        dictation::show_notice(bar, kind, text, 0);
      },
      [&] { log.effect("restart"); },
      [&](std::string_view line) { log.effect(std::string(line)); }});
  main_bodies.attach_updates(updates);
  LoggedMeetingPeers meeting_peers(log);
  meetings::MeetingRun meeting(bar, meeting_peers, fake.dir.path() / "recordings",
                               meetings::MeetingServices{fake.runtime.blocking_executor(), {}});
  main_bodies.attach_meeting(meeting);

  // The sound server's microphones: a built-in one, the default, and a
  // Bluetooth headset.
  namespace as = platform::audio_session;
  auto devices = std::make_shared<platform::fake::FakeAudioSystem>();
  for (const auto& [id, name] :
       {std::pair{"builtin", u"Mikrofon (Realtek)"}, std::pair{"headset", u"AirPods Freisprechen"}})
    devices->add_device({.id = id,
                         .name = {as::kVariantWideString, name},
                         .mix_format = platform::audio_session::float_mix_format(48000, 1)});
  devices->set_default(as::DataFlow::Capture, "builtin");
  fake.shared.audio_host = std::make_shared<sonvek::wasapi::Host>(devices);

  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const std::string token = random_token();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://" + host;

  // Another site's page, or a name that resolves here by a trick, gets nothing.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const bool page = req.method == "GET" && req.path.starts_with("/ui/");
    const bool host_ok = req.get_header_value("Host") == host;
    const bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    const bool token_ok = page || req.get_header_value("X-Palvorin-Token") == token;
    if (host_ok && origin_ok && token_ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get(R"(/ui/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const auto resource = shell::page_resource(
        shell::ui_assets(), std::string(shell::kPageOrigin) + "/" + req.matches[1].str());
    if (!resource) {
      res.status = 404;
      return;
    }
    // The pages' own policy, with their commands allowed back to this address.
    std::string policy(shell::kContentSecurityPolicy);
    policy.replace(policy.find("connect-src ipc:"), 16, "connect-src 'self'");
    res.set_header("Content-Security-Policy", policy);
    res.set_content(std::string(resource->body), resource->mime);
  });

  server.Post("/command", [&](const httplib::Request& req, httplib::Response& res) {
    const json message = json::parse(req.body, nullptr, false);
    const bool main = req.get_param_value("window") == "main";
    auto done = std::make_shared<std::promise<shell::Outcome>>();
    auto answer = done->get_future();
    shell::CommandRequest request{
        .name = message.value("cmd", ""),
        .args = message.contains("args") ? message["args"] : json::object(),
        .window = std::string(main ? shell::kMainWindow : dictation::kOverlayWindow),
        .reply = shell::Reply([done](shell::Outcome o) { done->set_value(std::move(o)); })};
    std::optional<json> scripted;
    if (main) {
      {
        std::lock_guard lock(log.mu);
        log.sent.push_back({request.name, request.args});
      }
      std::lock_guard lock(script_mu);
      if (script.contains(request.name)) scripted = script[request.name];
    }
    if (scripted) {
      if (scripted->contains("error"))
        request.reply.answer(std::unexpected((*scripted)["error"].get<std::string>()));
      else
        request.reply.answer((*scripted)["reply"].dump());
    } else if (!shell::dispatch_command(
                   request, main ? static_cast<shell::CommandBodies&>(main_bodies) : bodies,
                   fake.runtime.executor())) {
      request.reply.answer(std::unexpected(shell::not_found_text(request.name)));
    }
    const auto outcome = answer.get();
    json reply = json::object();
    reply["ok"] = outcome.has_value();
    reply["text"] = outcome ? *outcome : outcome.error();
    res.set_content(reply.dump(), "application/json");
  });

  server.Post("/events", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t after = std::stoul(req.get_param_value("after"));
    json out = json::array();
    for (int i = 0; i < 200 && out.empty(); ++i) {
      {
        std::lock_guard lock(window->mu);
        for (std::size_t k = after; k < window->events.size(); ++k)
          out.push_back({window->events[k].first, window->events[k].second});
      }
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.set_content(out.dump(), "application/json");
  });

  server.Post("/control/reset", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(window->mu);
      window->events.clear();
    }
    {
      std::lock_guard lock(log.mu);
      log.commands = json::array();
      log.effects = json::array();
      log.sent = json::array();
    }
    {
      std::lock_guard lock(script_mu);
      script = scripted_defaults();
    }
    updater.script_checks({});
    updates.state.pending_update.with([](auto& pending) { pending.reset(); });
    updates.state.last_check.with([](auto& last) { last.reset(); });
    updates.state.install_running = false;
    script_service_defaults(service);
    service_seen = service.requests().size();
    fake.core.team_share_cache.with([](auto& cache) { cache.reset(); });
    fake.core.team_meeting_template.with([](auto& value) { value.reset(); });
    fake.core.app_state.with([](core::AppState& s) {
      s.running_dictation.reset();
      s.dictation_phase = core::DictationPhase::Idle;
    });
    if (core::meeting_running(fake.core)) meeting.stop(std::nullopt);
    for (int i = 0; i < 200 && core::meeting_running(fake.core); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shell::set_bar_buttons(fake.core, {});
    res.set_content("null", "application/json");
  });

  // What the program does with the data folder and the shortcut at start.
  server.Post("/control/start", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("taken"))
      for (const std::string text : body["taken"])
        fake.hotkeys.take(*platform::parse_shortcut(text));
    dictation::pause_hotkey_body(fake.core, false);
    core::CoreSettingsHost host(fake.core);
    if (auto held = host.take_dictation_hotkey()) (void)fake.hotkeys.unregister_shortcut(*held);
    const auto settings = store::load_settings(fake.dir.path());
    fake.core.app_state.with([&](core::AppState& s) { s.current_settings = settings; });
    const auto registered = store::tray_labels(host, fake.hotkeys, layout, settings.hotkey);
    fake.core.shared.hotkey_problem.with([&](std::optional<std::string>& p) {
      p = registered ? std::nullopt : std::optional(registered.error());
    });
    autostart = false;
    res.set_content("null", "application/json");
  });

  server.Post("/control/script", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(script_mu);
    script.update(json::parse(req.body));
    res.set_content("null", "application/json");
  });

  server.Post("/control/updates", [&](const httplib::Request& req, httplib::Response& res) {
    std::vector<platform::fake::FakeUpdates::CheckResult> answers;
    const json body = json::parse(req.body);
    for (const json& v : body.at("checks")) {
      if (v.is_null())
        answers.emplace_back(std::optional<platform::UpdateOffer>());
      else if (const std::string text = v; text.starts_with("!"))
        answers.emplace_back(std::unexpected(text.substr(1)));
      else
        answers.emplace_back(platform::fake::FakeUpdates::offer(text));
    }
    updater.script_checks(std::move(answers));
    res.set_content("null", "application/json");
  });

  server.Post("/control/service", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    std::vector<fakes::Reply> replies;
    for (const auto& r : body.at("replies"))
      replies.push_back(fakes::Reply::json(r.at("status"), r.value("body", "")));
    service.script(body.at("method"), body.at("path"), std::move(replies));
    res.set_content("null", "application/json");
  });

  server.Post("/control/install", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const records::Install record{
        "i", "t", service.base_url(), text("email"), text("relogin"), std::nullopt, false};
    res.status = store::save_install(fake.core.install_entry, record) ? 200 : 500;
    res.set_content("null", "application/json");
  });

  server.Post("/control/push", [&](const httplib::Request& req, httplib::Response& res) {
    dictation::push_overlay_state(bar, state_from(json::parse(req.body)));
    res.set_content("null", "application/json");
  });

  server.Post("/control/dictation", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = json::parse(req.body).at("id");
    fake.core.app_state.with([&](core::AppState& s) {
      s.running_dictation = core::ActiveRecording{fake.dir.path() / "recordings" / id, nullptr};
      s.dictation_phase = core::DictationPhase::Recording;
    });
    res.set_content("null", "application/json");
  });

  server.Post("/control/dictation-bar", [&](const httplib::Request&, httplib::Response& res) {
    dictation::update_dictation_bar(bar);
    res.set_content("null", "application/json");
  });

  server.Post("/control/confirm", [&](const httplib::Request&, httplib::Response& res) {
    window->deliver_event("overlay-confirm", "null");
    res.set_content("null", "application/json");
  });

  server.Get("/control/log", [&](const httplib::Request&, httplib::Response& res) {
    json out;
    {
      std::lock_guard lock(log.mu);
      out = {{"commands", log.commands}, {"effects", log.effects}, {"sent", log.sent}};
    }
    out["rects"] = fake.core.bar.button_rects.copy();
    json asked = json::array();
    const auto requests = service.requests();
    for (std::size_t i = service_seen; i < requests.size(); ++i)
      asked.push_back({requests[i].method, requests[i].path, requests[i].body});
    out["service"] = std::move(asked);
    res.set_content(out.dump(), "application/json");
  });

  std::cout << port << ' ' << token << ' ' << fake.dir.path().string() << ' '
            << home.path().string() << std::endl;
  // The test ends the bridge by closing its input, so that the temporary
  // folders are removed on the way out.
  std::thread watcher([&] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    server.stop();
  });
  server.listen_after_bind();
  watcher.join();
  return 0;
}

}  // namespace
}  // namespace palvorin

int main() {
  return palvorin::run();
}
