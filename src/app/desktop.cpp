#include "app/desktop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <pthread.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "account/calendar_link.hpp"
#include "account/features.hpp"
#include "app/commands.hpp"
#include "app/event_loop.hpp"
#include "app/live_dictation.hpp"
#include "dictation/bar.hpp"
#include "dictation/ducking.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/recordings_repair.hpp"
#include "guards/hang.hpp"
#include "guards/updates.hpp"
#include "meetings/sync_worker.hpp"
#include "platform/fatal.hpp"
#include "platform/linux/gtk_file_dialog.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_tray.hpp"
#include "shell/assets.hpp"
#include "shell/bar_window.hpp"
#include "shell/main_window.hpp"
#include "shell/pages.hpp"
#include "shell/setup.hpp"
#include "shell/tray_menu.hpp"
#include "shell/windows.hpp"

namespace palvorin::app {

namespace {

[[noreturn]] void cannot_start(const std::string& why) {
  platform::fatal("Orlenta konnte nicht starten: " + why);
}

// The work that runs for the life of the program, in the order it starts.
// The crash reports of the last run went out before the windows were made.
std::vector<shell::BackgroundStart> background_work(StartedApp& started, LiveDictation& live,
                                                    guards::Updates& updates,
                                                    std::atomic<bool>& loop_ended) {
  core::Core& core = started.core;
  const auto executor = started.runtime.executor();
  const auto data = started.data;
  const auto recordings = data / "recordings";
  return {
      {"features",
       [&live](shell::DesktopApp&) { account::spawn_refresh_features(live.account_app()); }},
      {"watchdog",
       [&started, &loop_ended](shell::DesktopApp& app) {
         platform::Shell& shell = app.shell;
         guards::start_hang_guard({[&shell, &loop_ended](std::function<void()> probe) {
                                     if (loop_ended.load()) return false;
                                     shell.post_to_main(std::move(probe));
                                     return true;
                                   },
                                   pthread_self()},
                                  started.data, guards::test_failure_setting(started.env));
       }},
      // The repair comes before the worker, whose first pass sees its result.
      {"recordings",
       [&live, &core, executor, recordings](shell::DesktopApp&) {
         if (!dictation::repair_recordings(recordings, core.clock.now_millis()).empty())
           asio::co_spawn(executor, meetings::interrupted_recording_notice(live.worker_outlets()),
                          asio::detached);
       }},
      {"worker",
       [&live, &core, executor, recordings, data](shell::DesktopApp&) {
         asio::co_spawn(executor,
                        meetings::sync_worker(core, recordings, data, live.worker_outlets()),
                        asio::detached);
       }},
      {"overlay", [&live](shell::DesktopApp&) { live.overlay_task().wake(); }},
      {"calls", [&live](shell::DesktopApp&) { live.start_call_watch(); }},
      {"calendar",
       [&core, executor](shell::DesktopApp& app) {
         platform::Shell& shell = app.shell;
         auto changed = [&shell] {
           (void)shell::emit_event(shell, shell::kMainWindow, "changed", "null");
         };
         asio::co_spawn(executor,
                        account::calendar_refresh_task(core, account::CalendarSettings{},
                                                       {account::wait_on_timer, changed}),
                        asio::detached);
       }},
      {"updates",
       [&updates, executor](shell::DesktopApp&) {
         asio::co_spawn(executor, guards::run_update_loop(updates), asio::detached);
       }},
  };
}

}  // namespace

void restart_after_update(shell::DesktopApp& app, StartedApp& started) {
  platform::restart_program(
      started.program,
      [&app] {
        (void)shell::on_run_event(app, shell::RunEvent::Exit, 0);
        // The clipboard this program holds outlives the restart too.
        (void)app.core.desktop.keep_clipboard_after_exit();
      },
      started.instance.get());
}

void run_desktop(StartedApp& started) {
  core::Core& core = started.core;
  // The data folder is written; what follows until the loop runs (the
  // shell, the web views, the set-up) is cut short by a stop.
  started.stops.end_at_once();
  // The bodies exist before the shell that serves their pages: what they
  // need of it is reached through this pointer, set once the shell is made.
  platform::Shell* made_shell = nullptr;
  platform::GtkFileDialog file_dialog([&made_shell](std::string_view label) -> _GtkWindow* {
    platform::Window* window = made_shell ? made_shell->window(label) : nullptr;
    return window ? platform::gtk_window_of(*window) : nullptr;
  });
  const std::unique_ptr<platform::KeyLayout> layout = platform::open_desktop_key_layout();
  const auto autostart =
      platform::xdg_autostart(started.env, "Orlenta", started.program.executable);
  const auto opener =
      platform::desktop_opener(started.program.user_mask, started.program.own_variables);
  AppCommands bodies(
      core,
      WordServices{started.data, started.runtime.blocking_executor(), file_dialog,
                   [&made_shell](std::function<void()> fn) {
                     if (!made_shell) return false;
                     made_shell->post_to_main(std::move(fn));
                     return true;
                   }},
      CommandServices{*opener, *layout, started.env,
                      AutostartSwitch{[&] { return autostart->enabled(); },
                                      [&](bool on) -> std::expected<void, std::string> {
                                        if (on) return shell::enable_autostart(*autostart);
                                        return autostart->disable();
                                      }},
                      started.runtime.executor(), [&made_shell] {
                        if (made_shell)
                          (void)shell::emit_event(*made_shell, shell::kMainWindow, "changed",
                                                  "null");
                      }});
  shell::PageBridge bridge(bodies, started.runtime.blocking_executor(), started.runtime.executor());
  auto made = platform::make_gtk_shell(shell::page_host(shell::ui_assets(), started.data, bridge));
  if (!made) cannot_start(made.error());
  platform::Shell& gtk = **made;
  made_shell = &gtk;

  LiveDictation live(core, gtk, *layout, started.runtime, started.data);
  bodies.attach_bar(live.bar());
  bodies.attach_meeting(live.meeting());
  // The restart needs the program that the updates are part of.
  shell::DesktopApp* running_app = nullptr;
  guards::Updates updates(guards::UpdateServices{
      core, gtk, started.data, platform::make_updater,
      guards::program_updater_settings(started.env, started.program.executable),
      started.runtime.executor(), started.runtime.blocking_executor(), account::wait_on_timer,
      [&live](std::string_view kind, std::string text) {
        dictation::show_notice(live.bar(), kind, text, 0);
      },
      [&running_app, &started] { restart_after_update(*running_app, started); },
      guards::write_standard_error});
  bodies.attach_updates(updates);
  auto meeting = [&live](core::MeetingIntent intent) { live.meeting_in_background(intent); };
  shell::DesktopApp app{core,
                        gtk,
                        updates,
                        *layout,
                        started.data,
                        [&core] { dictation::restore_output_volume(core); },
                        shell::TrayHooks{meeting,
                                         [&live] { live.copy_notice_in_background(); },
                                         [&live](std::string_view action) {
                                           dictation::handle_bar_action(live.bar(), action,
                                                                        std::nullopt);
                                         },
                                         [](const core::ActiveRecording& recording) {
                                           return recording.capture &&
                                                  recording.capture->paused_flag->load();
                                         }},
                        [&live] { live.meeting().end_before_exit(); }};
  running_app = &app;
  live.attach_app(app);
  dictation::connect_hotkeys(core, live.run());
  gtk.set_close_handler(&shell::on_close_request);
  if (started.instance)
    started.instance->listen([&app](platform::InstanceMessage m) {
      app.shell.post_to_main(
          [&app, m = std::move(m)] { shell::on_second_instance(app, m.args, m.cwd); });
    });

  // The hang guard probes the main thread through the loop; once the loop
  // has ended a probe is refused rather than taken for a hang.
  std::atomic<bool> loop_ended{false};
  shell::SetupServices services{
      *autostart,
      [&](const shell::TraySpec& spec) {
        const auto icons = shell::tray_icons();
        return platform::make_indicator_tray(
            gtk,
            platform::IndicatorSpec{std::string(shell::kTrayId), started.runtime_folder / "icons",
                                    shell::asset_body(icons, "tray-idle.png"),
                                    shell::asset_body(icons, "tray-recording.png"), spec.menu,
                                    spec.extra, spec.tooltip, spec.on_click});
      },
      background_work(started, live, updates, loop_ended)};
  if (auto set_up = shell::setup_app(app, services, started.first_start); !set_up)
    cannot_start(set_up.error());

  // From now on a stop asks the loop to end with 0, as the tray's quit does.
  started.stops.hand_to([&app] {
    app.shell.post_to_main([&app] {
      if (!shell::on_run_event(app, shell::RunEvent::ExitRequested, 0)) app.shell.quit(0);
    });
  });
  const int code = gtk.run();
  loop_ended.store(true);
  shell::on_run_event(app, shell::RunEvent::Exit, code);
  // Every way out ends here: the clipboard this program holds (the user's
  // text put back after a paste, or a dictation left there) outlives it.
  (void)core.desktop.keep_clipboard_after_exit();
  // The runtime's pools are never joined: a task that waits on the network
  // or a device would hold the quit.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace palvorin::app
