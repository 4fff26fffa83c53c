/*
 * Drives the recording bar: it turns a dictation, meeting, notice or call offer into JSON for the
 * overlay window, places and shows that window, and acts on the bar's buttons. Whatever is shown
 * goes through push_overlay_state, which advances a shared generation counter; hiding the bar
 * advances it too. A notice's timer compares the counter with the value it was given, so an old
 * timer leaves newer content alone. Pushing waits for the main thread, so state is first copied
 * out from under Core's main lock and pushed after its release.
 */
#include "dictation/bar.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "dictation/hotkey.hpp"
#include "records/json.hpp"
#include "store/hotkey_text.hpp"

namespace palvorin::dictation {

namespace {

constexpr std::string_view kRewrite = "rewrite";
constexpr std::string_view kOffer = "offer";

bool contains(const platform::PixelRect& r, const platform::PixelPoint& p) {
  // The right and bottom edges are exclusive, so a point on the border of two adjoining monitors
  // belongs to one of them: with widths of 1920, x = 1920 lies on the second. Adding as double
  // keeps the sum from overflowing an integer.
  return p.x >= r.x && p.x < double(r.x) + r.width && p.y >= r.y && p.y < double(r.y) + r.height;
}

// The monitor under the pointer, else the primary one.
std::optional<platform::Monitor> bar_monitor(platform::Shell& shell) {
  if (const auto pointer = shell.cursor_position()) {
    for (auto& monitor : shell.monitors())
      if (contains(monitor.bounds, *pointer)) return monitor;
  }
  return shell.primary_monitor();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

void clear_buttons(core::Core& core) {
  core.bar.button_rects.with([](auto& rects) { rects.clear(); });
}

// The id of the recording the bar's discard refers to.
std::optional<std::string> current_recording_id(const core::AppState& s) {
  if (s.running_meeting) return recording_id_from_folder(s.running_meeting->recording.folder);
  if (s.dictation_phase == core::DictationPhase::Recording && s.running_dictation)
    return recording_id_from_folder(s.running_dictation->folder);
  return std::nullopt;
}

void pause_or_resume(BarApp& app, bool paused) {
  enum class Paused { Nothing, Meeting, Dictation };
  // The capture is paused under the lock, so the recording cannot be taken out of the state
  // between the check and the call. The bar, tray, shortcut and volume work waits until the lock
  // is free, since parts of it take the same lock again.
  const Paused what = app.core.app_state.with([&](core::AppState& s) {
    if (s.running_meeting) {
      app.peers.set_capture_paused(s.running_meeting->recording, paused);
      return Paused::Meeting;
    }
    if (s.running_dictation && s.dictation_phase == core::DictationPhase::Recording) {
      app.peers.set_capture_paused(*s.running_dictation, paused);
      return Paused::Dictation;
    }
    return Paused::Nothing;
  });
  if (what == Paused::Meeting) {
    // While a dictation records or finishes, the bar belongs to it, so the meeting's new pause
    // state then reaches just the tray.
    const bool idle = app.core.app_state.with(
        [](core::AppState& s) { return s.dictation_phase == core::DictationPhase::Idle; });
    if (idle) refresh_meeting_bar(app);
    refresh_tray(app);
  } else if (what == Paused::Dictation) {
    // Escape is held only while a dictation records and is not paused.
    if (paused) {
      (void)app.core.hotkeys.unregister_shortcut(dictation::escape_shortcut());
      app.peers.restore_output_volume();
    } else {
      (void)app.core.hotkeys.register_shortcut(dictation::escape_shortcut());
      app.peers.duck_output_volume();
    }
    update_dictation_bar(app);
    refresh_tray(app);
  }
}

}  // namespace

std::string overlay_state_json(const OverlayState& state) {
  records::JsonWriter w(records::Form::Compact);
  w.begin_object();
  w.field_str("kind", state.kind);
  w.field_str("label", state.label);
  w.field_u64("startedAt", state.started_at);
  w.field_opt_str("action", state.action);
  // Three values reach the page: true, false, and null when the choice is not offered at all.
  w.key("formulate");
  if (state.formulate)
    w.boolean(*state.formulate);
  else
    w.null();
  w.field_bool("controls", state.controls);
  w.field_bool("paused", state.paused);
  w.field_bool("allow", state.allow);
  w.field_bool("offer", state.offer);
  w.field_str("id", state.id);
  w.end_object();
  return w.take();
}

bool without_buttons(const OverlayState& state) {
  // For `formulate` this tests whether a value is present, not what it is: a state with formulate
  // = false still has its button and keeps the click areas.
  return !state.action && !state.formulate && !state.controls && !state.allow && !state.offer;
}

std::string recording_id_from_folder(const std::filesystem::path& folder) {
  const auto name = folder.filename();
  // A path that ends in a separator has an empty file name and gives an empty id, which
  // handle_bar_action refuses for a discard.
  if (name.empty() || name == "." || name == "..") return {};
  std::string out;
  const std::string raw = name.string();
  // Invalid UTF-8 becomes U+FFFD, as the JSON writer does.
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n =
        static_cast<unsigned char>(raw[i]) < 0x80 ? 1 : base::utf8_sequence_length(raw, i);
    if (n == 0) {
      base::append_utf8(out, U'\uFFFD');
      // Advances by a single byte, so reading resumes at the next one and valid text after a bad
      // byte survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

std::string paused_text(bool paused_by_sleep) {
  return paused_by_sleep ? "Pausiert, der Computer hat geschlafen" : "Pausiert";
}

// Gives the page a start time from which its clock shows the recorded length, so paused time is
// not counted: at now = 100000 with 2.5 recorded seconds the result is 97500. A length greater
// than `now` gives 0 instead of wrapping around.
std::uint64_t clock_start(std::uint64_t now, double recorded_seconds) {
  const double ms = recorded_seconds * 1000.0;
  std::uint64_t recorded = 0;
  if (std::isnan(ms) || ms <= 0)
    recorded = 0;
  else if (ms >= 18446744073709551615.0)
    recorded = std::numeric_limits<std::uint64_t>::max();
  else
    recorded = static_cast<std::uint64_t>(ms);
  return recorded > now ? 0 : now - recorded;
}

// An offer sits in the top right corner of the work area, everything else centred at the bottom.
// With a work area of 1920 by 1040 at 0,0, scale 1 and a window of 400 by 80, the offer goes to
// (1920 - 412, 12) = (1508, 12) and the others to (1520 / 2, 1040 - 112) = (760, 928).
std::pair<int, int> bar_position(const platform::PixelRect& work_area, double scale, int width,
                                 int height, bool offer) {
  const double margin = scale * (offer ? 12.0 : 32.0);
  std::int32_t m = 0;
  if (!std::isnan(margin)) {
    const double t = std::trunc(margin);
    m = t >= 2147483647.0    ? std::numeric_limits<std::int32_t>::max()
        : t <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                             : static_cast<std::int32_t>(t);
  }
  // 32-bit arithmetic wraps as the window system's coordinates would.
  auto add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  auto sub = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  };
  if (offer)
    return {sub(add(work_area.x, work_area.width), add(width, m)), add(work_area.y, m)};
  return {add(work_area.x, sub(work_area.width, width) / 2),
          sub(add(work_area.y, work_area.height), add(height, m))};
}

std::string original_action_text(core::Core& core, const platform::KeyLayout& layout) {
  const auto hotkey = core.app_state.with([](core::AppState& s) { return s.dictation_hotkey; });
  std::string label;
  if (hotkey) {
    if (const auto original = dictation::original_hotkey(*hotkey))
      label = store::shortcut_label(*original, layout);
  }
  // Without a hotkey or a derived shortcut the label is empty, and trimming removes the two
  // trailing spaces, leaving "Original".
  return std::string(trim("Original  " + label));
}

void push_overlay_state(BarApp& app, OverlayState state) {
  app.core.bar.generation.fetch_add(1);
  // Must come before the button check and the JSON: the action counts as a button, and the page
  // needs its text. It replaces an action the caller may have set.
  if (state.kind == kRewrite) state.action = original_action_text(app.core, app.layout);
  if (without_buttons(state)) clear_buttons(app.core);
  const bool offer = state.kind == kOffer;
  // Showing anything else withdraws a pending offer, so a late press on its buttons finds 0 and
  // does nothing.
  if (!offer) app.core.bar.offer_shown_at.exchange(0);
  const std::string payload = overlay_state_json(state);
  bool shown = false;
  // One visit to the main thread for the whole of it: each window call from
  // elsewhere waits for the main thread, and a stop passes through here
  // before the recording is handed on.
  app.shell.call_on_main([&] {
    platform::Window* window = app.shell.window(kOverlayWindow);
    if (!window) return;
    window->deliver_event("overlay", payload);
    const auto monitor = bar_monitor(app.shell);
    const auto size = window->outer_size();
    if (monitor && size) {
      const auto [x, y] =
          bar_position(monitor->work_area, monitor->scale, size->first, size->second, offer);
      window->set_position(x, y);
    }
    // Shown without the focus: the window never takes it (see its spec).
    window->show();
    shown = true;
  });
  // Skipped when the window does not exist, since nothing was displayed then.
  if (shown) app.peers.bar_shown();
}

void update_dictation_bar(BarApp& app) {
  // The state is built under the lock, so folder, field kind and capture belong to the same
  // dictation. It stays empty unless a dictation is recording, and then the bar is left as it is.
  const auto state = app.core.app_state.with([&](core::AppState& s) -> std::optional<OverlayState> {
    if (!s.running_dictation || s.dictation_phase != core::DictationPhase::Recording)
      return std::nullopt;
    OverlayState out{.kind = "rec"};
    out.id = recording_id_from_folder(s.running_dictation->folder);
    const CaptureView view = app.peers.capture_view(*s.running_dictation);
    out.paused = view.paused;
    // The label goes by urgency: a pause hides a warning, and a warning hides the kind of field
    // being dictated into.
    if (view.paused)
      out.label = paused_text(view.paused_by_sleep);
    else if (view.warning)
      out.label = *view.warning;
    else if (const auto kind = app.peers.field_kind_label(s.field_kind))
      out.label = "Hört zu · " + *kind;
    else
      out.label = "Hört zu";
    out.started_at = clock_start(app.core.clock.now_millis(), view.seconds);
    return out;
  });
  if (state) push_overlay_state(app, *state);
}

void set_bar_notice(BarApp& app, std::string_view kind, std::string_view text) {
  push_overlay_state(app, OverlayState{.kind = std::string(kind), .label = std::string(text)});
}

std::chrono::milliseconds notice_duration(std::string_view kind) {
  return kind == kRewrite ? std::chrono::milliseconds(8000) : std::chrono::milliseconds(2600);
}

void show_notice(BarApp& app, std::string_view kind, std::string_view text,
                 std::uint64_t dictation_number) {
  set_bar_notice(app, kind, text);
  // Read after the push, so it includes the notice's own step: if the push raises the counter from
  // 6 to 7, the timer carries 7, and a later push to 8 makes it leave the bar alone.
  const std::uint64_t generation = app.core.bar.generation.load();
  // Takes its arguments by value and captures nothing, because the coroutine outlives this call:
  // copies live in its frame, while a view of the caller's text or a capture in this local lambda
  // would dangle.
  auto timer = [](BarApp app, std::string kind, std::uint64_t number,
                  std::uint64_t generation) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, notice_duration(kind));
    co_await wait.async_wait(asio::use_awaitable);
    end_notice(app, kind, number, generation);
  };
  asio::co_spawn(app.timers, timer(app, std::string(kind), dictation_number, generation),
                 asio::detached);
}

void end_notice(BarApp& app, std::string_view kind, std::uint64_t dictation_number,
                std::uint64_t generation) {
  // Done before the checks below, so the original's time ends even when something newer has taken
  // over the bar.
  if (kind == kRewrite) dictation::forget_original(app.core, dictation_number);
  const auto [latest, idle] = app.core.app_state.with([](core::AppState& s) {
    return std::pair{s.dictation_number, s.dictation_phase == core::DictationPhase::Idle};
  });
  // A newer dictation owns the bar.
  if (dictation_number != 0 && dictation_number != latest) return;
  if (idle && app.core.bar.offer_shown_at.load() == 0 &&
      app.core.bar.generation.load() == generation)
    refresh_overlay_window(app);
}

void refresh_overlay_window(BarApp& app) {
  if (auto meeting = app.peers.meeting_bar_state()) {
    push_overlay_state(app, std::move(*meeting));
    return;
  }
  // Hiding repeats the bookkeeping of a push, so that a waiting notice timer sees its notice as
  // replaced and neither click areas nor an offer outlive the visible bar.
  app.core.bar.generation.fetch_add(1);
  clear_buttons(app.core);
  app.core.bar.offer_shown_at.exchange(0);
  if (platform::Window* window = app.shell.window(kOverlayWindow)) window->hide();
}

void refresh_meeting_bar(BarApp& app) {
  // Unlike refresh_overlay_window, this leaves the bar untouched when there is no meeting state to
  // show.
  if (auto meeting = app.peers.meeting_bar_state()) push_overlay_state(app, std::move(*meeting));
}

void refresh_tray(BarApp& app) {
  BarPeers& peers = app.peers;
  app.shell.post_to_main([&peers] { peers.build_tray_menu(); });
}

void handle_bar_action(BarApp& app, std::string_view action, const std::optional<std::string>& id) {
  struct Seen {
    bool dictation_recording;
    bool meeting;
    std::optional<std::string> id;
  };
  // One snapshot decides the whole action. The lock is free again before the peers are called.
  const Seen seen = app.core.app_state.with([](core::AppState& s) {
    return Seen{s.dictation_phase == core::DictationPhase::Recording, s.running_meeting.has_value(),
                current_recording_id(s)};
  });
  auto& offer = app.core.bar.offer_shown_at;

  if (action == "pause" || action == "resume") {
    pause_or_resume(app, action == "pause");
  } else if (action == "finish") {
    if (seen.dictation_recording)
      app.peers.finish_dictation_recording(false);
    else if (seen.meeting)
      app.peers.stop_meeting_recording();
  } else if (action == "discard") {
    // Only a confirmation given for the recording that runs now counts.
    if (!id || id->empty() || !seen.id || *id != *seen.id) return;
    if (seen.dictation_recording)
      app.peers.cancel_dictation();
    else if (seen.meeting)
      app.peers.discard_meeting_recording();
  } else if (action == "offer-no") {
    std::uint64_t shown = offer.load();
    // Clears just the offer that was read: if a newer one has replaced its stamp meanwhile, the
    // exchange fails and that offer stays up.
    if (shown != 0 && offer.compare_exchange_strong(shown, 0)) refresh_overlay_window(app);
  } else if (action == "offer-start") {
    // Taking the stamp claims the offer, so a double press starts one meeting: the second press
    // reads 0 and returns. The offer is used up even if a meeting already runs.
    const std::uint64_t shown = offer.exchange(0);
    if (shown == 0 || seen.meeting) return;
    if (auto started = app.peers.start_meeting_recording(); !started)
      show_notice(app, "error", started.error(), 0);
  } else if (action == "offer-notice") {
    if (offer.load() == 0) return;
    app.peers.copy_recording_notice();
    push_overlay_state(app, app.peers.call_offer_state(true));
  }
}

}  // namespace palvorin::dictation
