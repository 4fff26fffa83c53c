/*
 * Watches which programs use the microphone and offers to record when one of them looks like a
 * call. A detached thread runs watch_cycle, which steps the times and flags in watch_ and, once a
 * call has lasted long enough, spawns meeting_detector. That coroutine checks the situation again,
 * stores the call and puts the offer on the bar. call_ is guarded by call_mu_, and the atomic
 * offer_shown_at tells whether an offer stands.
 */
#include "meetings/call_detection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "meetings/meeting_run.hpp"

namespace palvorin::meetings {

// Prefixes must be in lower case, because stream_call_name lowers a name before it is compared.
// The array's size must equal the number of rows: a spare one would be an empty row that
// call_app_of still compares.
const std::array<CallAppRow, 52> kCallApps{{
    {"us.zoom.", "Zoom"},
    {"zoom.exe", "Zoom"},
    {"com.microsoft.teams", "Teams"},
    {"ms-teams.exe", "Teams"},
    {"teams.exe", "Teams"},
    {"msteams_", "Teams"},
    {"cisco-systems.spark", "Webex"},
    {"com.webex.", "Webex"},
    {"com.cisco.webex", "Webex"},
    {"webexhost.exe", "Webex"},
    {"ciscocollabhost.exe", "Webex"},
    {"webex.exe", "Webex"},
    {"atmgr.exe", "Webex"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"slack.exe", "Slack"},
    {"com.apple.facetime", "FaceTime"},
    {"com.apple.avconferenced", "FaceTime"},
    {"com.hnc.discord", "Discord"},
    {"discord.exe", "Discord"},
    {"net.whatsapp.", "WhatsApp"},
    {"ruzazuv.whatsapp", "WhatsApp"},
    {"whatsapp.exe", "WhatsApp"},
    {"5319275a.whatsappdesktop_", "WhatsApp"},
    {"com.skype.", "Skype"},
    {"skype.exe", "Skype"},
    {"microsoft.skypeapp_", "Skype"},
    {"org.whispersystems.signal-desktop", "Signal"},
    {"signal.exe", "Signal"},
    {"ru.keepcoder.telegram", "Telegram"},
    {"org.telegram.", "Telegram"},
    {"telegram.exe", "Telegram"},
    {"com.logmein.", "GoTo"},
    {"gotomeeting.exe", "GoTo"},
    {"g2mcomm.exe", "GoTo"},
    {"org.jitsi.", "Jitsi"},
    {"com.google.chrome", kBrowserApp},
    {"org.chromium.", kBrowserApp},
    {"com.microsoft.edgemac", kBrowserApp},
    {"org.mozilla.", kBrowserApp},
    {"com.apple.safari", kBrowserApp},
    {"com.apple.webkit.", kBrowserApp},
    {"company.thebrowser.", kBrowserApp},
    {"com.brave.browser", kBrowserApp},
    {"com.operasoftware.", kBrowserApp},
    {"com.vivaldi.", kBrowserApp},
    {"chrome.exe", kBrowserApp},
    {"msedge.exe", kBrowserApp},
    {"firefox.exe", kBrowserApp},
    {"brave.exe", kBrowserApp},
    {"opera.exe", kBrowserApp},
    {"vivaldi.exe", kBrowserApp},
    {"arc.exe", kBrowserApp},
}};

// Only executables whose names these programs are known to run under.
const std::array<LinuxCallApp, 17> kLinuxCallApps{{
    {"zoom", "zoom.exe"},
    {"teams", "teams.exe"},
    {"teams-for-linux", "teams.exe"},
    {"slack", "slack.exe"},
    {"discord", "discord.exe"},
    {"skypeforlinux", "skype.exe"},
    {"signal-desktop", "signal.exe"},
    {"telegram-desktop", "telegram.exe"},
    {"webex", "webex.exe"},
    {"chromium", "chrome.exe"},
    {"chrome", "chrome.exe"},
    {"google-chrome", "chrome.exe"},
    {"brave", "brave.exe"},
    {"msedge", "msedge.exe"},
    {"opera", "opera.exe"},
    {"vivaldi", "vivaldi.exe"},
    {"firefox", "firefox.exe"},
}};

// The first row whose prefix fits wins, so "com.google.chrome.beta" counts as a browser through
// "com.google.chrome".
std::optional<std::string_view> call_app_of(std::string_view name) {
  for (const auto& row : kCallApps)
    if (name.starts_with(row.prefix)) return row.app;
  return std::nullopt;
}

// A Flatpak id takes precedence over the binary. A known Linux binary is mapped to a name that
// kCallApps contains: "Google-Chrome" is lowered to "google-chrome" and becomes "chrome.exe".
// Other names pass through in lower case.
std::string stream_call_name(const platform::MicStream& stream) {
  if (!stream.flatpak_id.empty()) return base::lower_text(stream.flatpak_id);
  std::string name = base::lower_text(stream.binary);
  for (const auto& known : kLinuxCallApps)
    if (name == known.binary) return std::string(known.row);
  return name;
}

// A browser is only the second choice: with streams of Firefox and then Zoom the answer is Zoom,
// so the loop can't stop at the browser.
std::optional<std::string> find_mic_app(const std::vector<platform::MicStream>& streams) {
  bool browser = false;
  for (const auto& stream : streams) {
    const auto app = call_app_of(stream_call_name(stream));
    if (!app) continue;
    if (*app != kBrowserApp) return std::string(*app);
    browser = true;
  }
  if (browser) return std::string(kBrowserApp);
  return std::nullopt;
}

std::string_view recording_notice_text(bool archive_member) {
  return archive_member ? kTeamArchiveNotice : kLocalNotice;
}

std::optional<std::string> offer_title(std::string_view title) {
  const std::string_view trimmed = base::trim_white_space(title);
  if (trimmed.empty()) return std::nullopt;
  const std::u32string chars = base::text_to_chars(trimmed);
  // Counted in characters and not bytes, so an umlaut is never cut in half. 40 characters stay
  // whole; of 41 the first 39 are kept and the ellipsis makes 40.
  if (chars.size() <= 40) return std::string(trimmed);
  std::string cut = base::chars_to_text(std::u32string_view(chars).substr(0, 39));
  const std::string_view kept = base::trim_white_space(cut);
  // Only the end is trimmed: the start had no white space to begin with.
  return std::string(kept) + "…";
}

dictation::OverlayState call_offer_state(const CurrentCall& call, bool copied) {
  std::string label;
  if (copied) {
    label = kOfferCopiedLabel;
  } else if (call.title && !base::trim_white_space(*call.title).empty()) {
    label = base::swiss_spelling("„" + *call.title + "“ läuft. Aufnehmen? Sag vorher Bescheid.");
  } else {
    const std::string place = call.app == kBrowserApp ? "im Browser" : "in " + call.app;
    label = "Call " + place + " erkannt. Aufnehmen? Sag vorher Bescheid.";
  }
  return dictation::OverlayState{.kind = "offer", .label = std::move(label), .offer = true};
}

CallDetection::CallDetection(dictation::BarApp& bar, CallServices services)
    : bar_(bar), core_(bar.core), services_(std::move(services)) {}

// Reads several fields that belong together, so callers run it inside app_state.with. A dictation
// past its recording phase no longer counts as busy unless kept_original is set.
CallDetection::Busy CallDetection::busy_of(const core::AppState& s) {
  if (s.running_meeting) return Busy::Meeting;
  if ((s.running_dictation && s.dictation_phase == core::DictationPhase::Recording) ||
      s.kept_original)
    return Busy::Dictation;
  return Busy::Idle;
}

void CallDetection::watch_cycle() {
  // Both values are copied out under the guard, which is free again before the microphone is
  // queried below.
  const auto [busy, detect] = core_.app_state.with([](core::AppState& s) {
    return std::pair{busy_of(s), s.current_settings.detectMeetings};
  });
  if (!detect) {
    // Forgets the times and flags, so a call still running when detection is switched on again
    // counts as new.
    watch_ = CallWatch{};
    return;
  }
  CallWatch& w = watch_;
  const auto now = services_.clock.since_boot();
  std::optional<std::string> found;
  if (services_.find_mic_app) found = services_.find_mic_app();
  // A time that isn't set has age 0 and so can't pass for an old one.
  auto age = [now](const std::optional<std::chrono::nanoseconds>& at) {
    return now - at.value_or(now);
  };

  if (found) {
    // Only a gap of kNewCallAfter makes this a new call. After a shorter one first_seen and
    // offered stay, so a brief pause brings no second offer. The test needs the old last_seen and
    // must come before it is updated.
    if (!w.last_seen || age(w.last_seen) >= kNewCallAfter) {
      w.offered = false;
      w.first_seen = now;
    }
    w.last_seen = now;
  } else if (w.last_seen && age(w.last_seen) >= kNewCallAfter) {
    w.first_seen.reset();
    w.last_seen.reset();
    w.offered = false;
  }
  const bool recent = w.last_seen && age(w.last_seen) < kWithdrawAfter;

  if (busy == Busy::Meeting) {
    // Marks the call as dealt with, so it isn't offered once the meeting's recording stops while
    // the call goes on.
    w.offered = true;
    w.offer_shown = false;
    if (found) {
      w.seen_in_meeting = true;
      // Lowers call_ended only if this watch raised it, when the call comes back.
      if (w.set_call_ended) {
        core_.app_state.with([](core::AppState& s) { s.call_ended = false; });
        w.set_call_ended = false;
      }
    } else if (w.seen_in_meeting && !w.set_call_ended && w.last_seen &&
               age(w.last_seen) >= kCallOverAfter) {
      // Reached only if a call was seen during this meeting; one recorded without a detected call
      // is never declared over here.
      core_.app_state.with([](core::AppState& s) { s.call_ended = true; });
      w.set_call_ended = true;
    }
    return;
  }
  // A "call over" left raised is lowered by the next meeting's start.
  w.seen_in_meeting = false;
  w.set_call_ended = false;
  // During a dictation an offer is neither made nor withdrawn. The times above keep running, so an
  // offer that has come due can follow in the first idle cycle.
  if (busy == Busy::Dictation) return;

  if (!recent && w.offer_shown) {
    w.offer_shown = false;
    auto& pending = core_.bar.offer_shown_at;
    std::uint64_t shown = pending.load();
    // Clears only the offer just read. If another thread changed the value in between, the
    // exchange fails and the bar is left alone.
    if (shown != 0 && pending.compare_exchange_strong(shown, 0))
      dictation::refresh_overlay_window(bar_);
  } else if (found && !w.offered && w.first_seen && age(w.first_seen) >= kOfferAfter) {
    // Both flags are set when the detector starts, not when the bar shows the offer. A detector
    // that gives up therefore isn't started again for the same call.
    asio::co_spawn(bar_.timers, meeting_detector(*found), asio::detached);
    w.offer_shown = true;
    w.offered = true;
  }
}

// The detached thread uses this object without end, so the object must live until the process
// ends.
void CallDetection::start_watch_thread() {
  std::thread([this] {
    for (;;) {
      services_.sleeper.sleep_for(kWatchCycle);
      watch_cycle();
    }
  }).detach();
}

service::Task<void> CallDetection::meeting_detector(std::string app) {
  if (services_.lookup) {
    // Named first, then awaited: g++ 12 mishandles temporaries inside a
    // co_await expression.
    auto looking = services_.lookup(kDetectorLookupLimit, core_.clock.now_millis());
    co_await std::move(looking);
  }
  // Checked again because a recording may have started during the lookup.
  if (core_.app_state.with([](core::AppState& s) { return busy_of(s); }) != Busy::Idle) co_return;
  std::optional<std::string> still;
  if (services_.find_mic_app) {
    // The query may block, so it runs on the blocking executor with its own copy of the function.
    auto asking = service::run_blocking(
        services_.blocking,
        [find = services_.find_mic_app](service::CancelFlag&) { return find(); });
    still = co_await std::move(asking);
  }
  if (!still || core::meeting_running(core_)) co_return;

  const auto event = event_at_time(core_, core_.clock.now_millis());
  std::optional<std::string> title;
  if (event) title = offer_title(event->title);
  {
    // The lock must end with this block: call_app_notice below takes call_mu_ again through
    // current_call. The call has to be stored first, since the notice is built from it.
    std::lock_guard lock(call_mu_);
    call_ = CurrentCall{std::move(app), std::move(title)};
  }
  dictation::push_overlay_state(bar_, call_app_notice(false));
  // 0 means no offer, even on a clock set before 1970.
  core_.bar.offer_shown_at.exchange(std::max<std::uint64_t>(core_.clock.now_millis(), 1));
}

dictation::OverlayState CallDetection::call_app_notice(bool copied) {
  return call_offer_state(current_call(), copied);
}

CurrentCall CallDetection::current_call() {
  std::lock_guard lock(call_mu_);
  return call_;
}

}  // namespace palvorin::meetings
