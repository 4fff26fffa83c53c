// The recording bar: the small always-on-top window "overlay" that shows a
// running dictation with its clock, the work on a finished one, short
// notices, a running meeting or the offer to record a call.
//
// The page is sent the whole state at every change (`push_overlay_state`);
// the page's buttons and the tray's recording items come back through
// `handle_bar_action`. The window never takes the focus and lets clicks
// through except over the buttons the page reports (`check_click_through`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/core.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace palvorin::dictation {

// The label of the bar's window.
inline constexpr std::string_view kOverlayWindow = "overlay";

// The payload of the event "overlay": members in this order, compact JSON.
struct OverlayState {
  std::string kind{};  // "rec", "work", "info", "error", "rewrite", "meeting", "offer"
  std::string label{};
  std::uint64_t started_at = 0;  // ms since 1970 the clock counts from; 0: no clock
  std::optional<std::string> action{};
  std::optional<bool> formulate{};
  bool controls = false;
  bool paused = false;
  bool allow = false;
  bool offer = false;
  std::string id{};
  bool operator==(const OverlayState&) const = default;
};

std::string overlay_state_json(const OverlayState& state);

// A state without any button: the whole bar lets clicks through.
bool without_buttons(const OverlayState& state);

// What the bar reads of a running capture.
struct CaptureView {
  std::optional<std::string> warning{};
  std::optional<std::string> error{};
  double seconds = 0;
  bool paused_by_sleep = false;
  bool paused = false;  // the capture's own pause switch
};

// What the bar and its actions reach beyond the window: the capture, the
// dictation run, the sound and the meeting side.
class BarPeers {
 public:
  virtual ~BarPeers() = default;
  // Called under Core's main lock (main lock first, capture status second).
  virtual CaptureView capture_view(const core::ActiveRecording& recording) = 0;
  virtual void set_capture_paused(const core::ActiveRecording& recording, bool paused) = 0;
  // The German label of a field kind, none for "other" and unknown kinds.
  virtual std::optional<std::string> field_kind_label(std::string_view kind) = 0;

  virtual void finish_dictation_recording(bool ended_by_pause) = 0;
  virtual void cancel_dictation() = 0;
  virtual void restore_output_volume() = 0;
  // Lowers the output volume again when the settings ask for it.
  virtual void duck_output_volume() = 0;

  // The running meeting's bar, none without a running meeting.
  virtual std::optional<OverlayState> meeting_bar_state() = 0;
  virtual void stop_meeting_recording() = 0;
  virtual void discard_meeting_recording() = 0;
  virtual std::expected<void, std::string> start_meeting_recording() = 0;
  // Puts the recording notice on the clipboard (a failure is ignored).
  virtual void copy_recording_notice() = 0;
  virtual OverlayState call_offer_state(bool copied) = 0;

  // Brings the tray in line with the recording state; runs on the main
  // thread.
  virtual void build_tray_menu() = 0;
  // The bar window was shown: its click-through checks run while it is
  // visible.
  virtual void bar_shown() = 0;
};

// The running program as the bar reaches it.
struct BarApp {
  core::Core& core;
  platform::Shell& shell;
  const platform::KeyLayout& layout;
  BarPeers& peers;
  asio::any_io_executor timers;  // notice timers and the click-through task
};

// The name of a recording's folder, which is its id.
std::string recording_id_from_folder(const std::filesystem::path& folder);
std::string paused_text(bool paused_by_sleep);
// The bar clock's origin: now less the recorded time, 0 when that is before
// 1970; a recorded time that is not a number counts as none.
std::uint64_t clock_start(std::uint64_t now, double recorded_seconds);

// Where the window goes on a monitor's work area (physical pixels): an
// offer at the top right, everything else centred above the bottom.
std::pair<int, int> bar_position(const platform::PixelRect& work_area, double scale, int width,
                                 int height, bool offer);

// The caption of the button that puts the original transcript back.
std::string original_action_text(core::Core& core, const platform::KeyLayout& layout);

void push_overlay_state(BarApp& app, OverlayState state);
void update_dictation_bar(BarApp& app);
// A state of `kind` with `text` as label and nothing else.
void set_bar_notice(BarApp& app, std::string_view kind, std::string_view text);

// Puts a notice on the bar and starts its timer; `dictation_number` 0 ties
// it to no dictation.
void show_notice(BarApp& app, std::string_view kind, std::string_view text,
                 std::uint64_t dictation_number);
std::chrono::milliseconds notice_duration(std::string_view kind);
// What a notice's timer does when its time is up.
void end_notice(BarApp& app, std::string_view kind, std::uint64_t dictation_number,
                std::uint64_t generation);

// Shows the running meeting's bar, or hides the bar.
void refresh_overlay_window(BarApp& app);
void refresh_meeting_bar(BarApp& app);
// Rebuilds the tray menu on the main thread; returns at once.
void refresh_tray(BarApp& app);

// The bar's buttons and the tray's recording items.
void handle_bar_action(BarApp& app, std::string_view action, const std::optional<std::string>& id);

}  // namespace palvorin::dictation
