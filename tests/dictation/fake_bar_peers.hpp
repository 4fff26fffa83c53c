// The bar's peers as a log, and a bar to test on: the capture answers a scripted view, the
// dictation run and the meeting side note what they were asked to do.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/bar.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/shell.hpp"
#include "test_support/core_fixture.hpp"

namespace palvorin::dictation {

// Commands append a fixed text to log in call order, so a test can compare whole sequences, while
// capture_view and meeting_bar_state answer from fields the test sets. Nothing is locked, so log
// must not be read while another thread may still call in.
class FakeBarPeers final : public BarPeers {
 public:
  CaptureView capture_view(const core::ActiveRecording&) override { return view; }
  void set_capture_paused(const core::ActiveRecording&, bool paused) override {
    // Written back to view so that the next capture_view reports the pause, as a running capture
    // would.
    view.paused = paused;
    log.push_back(paused ? "paused" : "resumed");
  }
  std::optional<std::string> field_kind_label(std::string_view kind) override {
    if (kind == "mail") return "Mail";
    return std::nullopt;
  }
  void finish_dictation_recording(bool by_pause) override {
    log.push_back(by_pause ? "finish by pause" : "finish");
  }
  void cancel_dictation() override { log.push_back("cancel"); }
  void restore_output_volume() override { log.push_back("restore volume"); }
  void duck_output_volume() override { log.push_back("duck"); }
  std::optional<OverlayState> meeting_bar_state() override { return meeting; }
  void stop_meeting_recording() override { log.push_back("stop meeting"); }
  void discard_meeting_recording() override { log.push_back("discard meeting"); }
  std::expected<void, std::string> start_meeting_recording() override {
    log.push_back("start meeting");
    // The attempt is in the log whether or not the start succeeds.
    return start_result;
  }
  void copy_recording_notice() override { log.push_back("copy notice"); }
  OverlayState call_offer_state(bool copied) override {
    return OverlayState{.kind = "offer", .label = copied ? "copied" : "offer", .offer = true};
  }
  void build_tray_menu() override { log.push_back("tray"); }
  // Counted apart from log, so showing the bar doesn't disturb expected sequences.
  void bar_shown() override { ++shown; }

  CaptureView view;
  std::optional<OverlayState> meeting;
  // Holds success by default; a test assigns std::unexpected to make the start of a meeting fail.
  std::expected<void, std::string> start_result;
  std::vector<std::string> log;
  int shown = 0;
};

// The bar of a Core over fakes, on a fake shell with two monitors.
struct BarFixture : core::CoreFixture {
  BarFixture() {
    // Runs after all members are built, so app exists before its window does. The cast relies on
    // FakeShell making FakeWindow objects.
    window = static_cast<platform::fake::FakeWindow*>(
        *shell.create_window(platform::WindowSpec{.label = std::string(kOverlayWindow),
                                                  .visible = false,
                                                  .focus_on_show = false,
                                                  .focusable = false}));
    window->size = std::pair{760, 80};
    // B differs from A in origin, scale and work area: A loses 40 at the bottom (1080 - 1040), B
    // loses 24 at the top. Code that mixes up monitors or skips the scale gives other positions.
    shell.screens = {
        platform::Monitor{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
        platform::Monitor{"B", {1920, 0, 1280, 1024}, {1920, 24, 1280, 1000}, 1.25, false}};
  }
  // The payloads the page received, parsed.
  std::vector<nlohmann::json> pushed() {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : window->events) {
      // An event of another name fails the test but doesn't stop the collection.
      EXPECT_EQ(name, "overlay");
      out.push_back(nlohmann::json::parse(payload));
    }
    return out;
  }
  void start_dictation(std::string folder = "/data/recordings/1700000000000-0000abcd") {
    core.app_state.with([&](core::AppState& s) {
      // The null capture is enough because FakeBarPeers ignores the recording it is passed.
      s.running_dictation = core::ActiveRecording{folder, nullptr};
      s.dictation_phase = core::DictationPhase::Recording;
      s.dictation_number = 3;
    });
  }
  std::vector<std::array<double, 4>> rects() { return core.bar.button_rects.copy(); }
  // What the page reports as its buttons.
  void set_rects(std::vector<std::array<double, 4>> r) {
    core.bar.button_rects.with([&](auto& stored) { stored = std::move(r); });
  }

  platform::fake::FakeShell shell;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  FakeBarPeers peers;
  // Declared after shell, layout and peers, because it is built from them and must be destroyed
  // before them.
  BarApp app{core, shell, layout, peers, runtime.executor()};
  platform::fake::FakeWindow* window = nullptr;
};

}  // namespace palvorin::dictation
