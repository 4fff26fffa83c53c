/*
 * Keeps the tray icon and its menu in step with what is recording, and turns clicks into actions.
 * A refresh is posted to the main thread, where AppState is boiled down to a small view, compared
 * with what the tray last showed, and turned into a plan whose steps then run on the tray. The
 * shared TrayMenu record holds the last picture, the pause state and which meeting items are
 * shown, so an unchanged state touches nothing. Clicks read that same record to tell pause from
 * resume.
 */
#include "shell/tray_menu.hpp"

#include "base/brand.hpp"
#include "dictation/bar.hpp"
#include "shell/main_window.hpp"
#include "shell/pages.hpp"
#include "shell/windows.hpp"

namespace palvorin::shell {

namespace {

// Where "meeting" stands in the menu of set-up: right behind the first separator.
constexpr std::size_t kMeetingIndex = 2;

// Takes TrayView::meeting and is reached only with 0 or 1, since state 2 swaps the items out
// instead of relabelling them.
std::string relabel_pause(std::uint8_t paused) {
  return std::string("Meeting ") + (paused == 1 ? "fortsetzen" : "pausieren");
}

// Whether anything records: a meeting that is not paused, or a dictation in
// its recording stage whose capture is not paused.
struct TrayView {
  std::uint8_t meeting;  // 0 running, 1 paused, 2 none
  bool recording;
};

TrayView read_view(DesktopApp& app) {
  auto audio_paused = [&](const core::ActiveRecording& r) {
    return app.hooks.capture_paused && app.hooks.capture_paused(r);
  };
  return app.core.app_state.with([&](core::AppState& s) {
    TrayView v{2, false};
    if (s.running_meeting) {
      const bool paused = audio_paused(s.running_meeting->recording);
      v.meeting = paused ? 1 : 0;
      v.recording = !paused;
    }
    // Runs after the meeting branch and can only set the flag, so a dictation on top of a paused
    // meeting gives {1, true}: paused labels under the recording picture.
    if (s.dictation_phase == core::DictationPhase::Recording && s.running_dictation &&
        !audio_paused(*s.running_dictation))
      v.recording = true;
    return v;
  });
}

}  // namespace

std::vector<platform::TrayItem> tray_menu_items(const std::string& hotkey_label) {
  return {
      {"hotkey", "Diktieren: " + hotkey_label, false},
      {"", "", false},
      {"meeting", "Meeting aufnehmen", true},
      {"notice", "Aufnahme-Hinweis kopieren", true},
      {"meetings", "Meetings \u2026", true},
      {"", "", false},
      {"settings", "Einstellungen \u2026", true},
      {"history", "Verlauf \u2026", true},
      {"", "", false},
      {"updates", "Nach Updates suchen \u2026", true},
      {"quit", std::string(base::kBrandName) + " beenden", true},
  };
}

std::vector<platform::TrayItem> tray_meeting_items() {
  return {{"rec_pause", "Pausieren", true}, {"rec_finish", "Beenden", true}, {"rec_discard", "Verwerfen \u2026", true}};
}

std::optional<std::size_t> menu_item_position(platform::Tray& tray, std::string_view id) {
  const auto ids = tray.menu_ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return i;
  return std::nullopt;
}

void build_tray_menu(DesktopApp& app) {
  const TrayView view = read_view(app);

  // Decide under the tray lock, act on the tray after it.
  struct Plan {
    // A shared copy, so the tray stays alive after the lock is released even if the record is
    // cleared meanwhile.
    std::shared_ptr<platform::Tray> tray;
    std::optional<bool> picture;
    bool relabel = false;
    bool show_meeting_items = false;
    bool hide_meeting_items = false;
  };
  const Plan plan = app.core.tray.with([&](std::optional<core::TrayMenu>& menu) {
    Plan p;
    if (!menu) return p;
    p.tray = menu->tray;
    if (view.recording != menu->recording_picture) {
      p.picture = view.recording;
      menu->recording_picture = view.recording;
    }
    if (view.meeting != 2) {
      // The early return still carries the picture decision: a dictation starting over a paused
      // meeting changes the icon but leaves the labels alone.
      if (menu->meeting_items == 1 && menu->last_paused == view.meeting) return p;
      p.relabel = true;
      // Read before the next line overwrites it: 2 means the single start item is in the menu, 1
      // the three meeting items.
      p.show_meeting_items = menu->meeting_items == 2;
      menu->meeting_items = 1;
      menu->last_paused = view.meeting;
    } else if (menu->meeting_items == 1) {
      p.hide_meeting_items = true;
      menu->meeting_items = 2;
      menu->last_paused = 2;
    }
    return p;
  });
  if (!plan.tray) return;
  platform::Tray& tray = *plan.tray;

  if (plan.picture) {
    (void)tray.set_picture(*plan.picture ? platform::TrayPicture::Recording : platform::TrayPicture::Idle);
    (void)tray.set_tooltip(*plan.picture ? std::string(kRecordingTooltip)
                                         : std::string(base::kBrandName));
  }
  if (plan.relabel) {
    (void)tray.set_label("rec_pause", relabel_pause(view.meeting));
    (void)tray.set_label("rec_finish", "Meeting beenden");
    (void)tray.set_label("rec_discard", "Meeting verwerfen \u2026");
  }
  if (plan.show_meeting_items) {
    // Looked up before the removal, or the position would be lost; with the start item at 2 the
    // three land at 2, 3 and 4.
    const std::size_t i = menu_item_position(tray, "meeting").value_or(kMeetingIndex);
    (void)tray.remove("meeting");
    (void)tray.insert("rec_pause", i);
    (void)tray.insert("rec_finish", i + 1);
    (void)tray.insert("rec_discard", i + 2);
  }
  if (plan.hide_meeting_items) {
    const std::size_t i = menu_item_position(tray, "rec_pause").value_or(kMeetingIndex);
    for (const char* id : {"rec_pause", "rec_finish", "rec_discard"}) (void)tray.remove(id);
    (void)tray.insert("meeting", i);
  }
}

void refresh_tray(DesktopApp& app) {
  // The state is read when the task runs, not when it is posted, so a late task shows the newest
  // state; `app` is captured by reference and must outlive the queued task.
  app.shell.post_to_main([&app] { build_tray_menu(app); });
}

// Ids without a branch, such as the disabled hotkey line, do nothing, and an item whose hook is
// not set has no effect.
void on_tray_menu_event(DesktopApp& app, std::string_view id) {
  auto bar = [&](std::string_view action) {
    if (app.hooks.bar_action) app.hooks.bar_action(action);
  };
  if (id == "settings") {
    open_main_window(app, "einstellungen");
  } else if (id == "history") {
    open_main_window(app, "verlauf");
  } else if (id == "meetings") {
    open_main_window(app, "meetings");
  } else if (id == "meeting") {
    if (app.hooks.meeting) app.hooks.meeting(core::MeetingIntent::Start);
  } else if (id == "notice") {
    if (app.hooks.copy_recording_notice) app.hooks.copy_recording_notice();
  } else if (id == "updates") {
    app.updates.check_updates();
  } else if (id == "rec_pause") {
    // Goes by the pause state last shown rather than by AppState, so the click does what the label
    // promised.
    const bool resume = app.core.tray.with([](std::optional<core::TrayMenu>& menu) {
      return menu && menu->meeting_items == 1 && menu->last_paused == 1;
    });
    bar(resume ? "resume" : "pause");
  } else if (id == "rec_finish") {
    // The item names the meeting: it ends the meeting, also while a
    // dictation records on top of it.
    if (app.hooks.meeting) app.hooks.meeting(core::MeetingIntent::End);
  } else if (id == "rec_discard") {
    (void)emit_event(app.shell, dictation::kOverlayWindow, "overlay-confirm", "null");
  } else if (id == "quit") {
    // A waiting update goes in only when nothing is busy, and before the exit request; a true
    // answer from on_run_event holds back the quit.
    if (!core::is_busy(app.core)) app.updates.install_waiting_update();
    if (!on_run_event(app, RunEvent::ExitRequested, 0)) app.shell.quit(0);
  }
}

}  // namespace palvorin::shell
