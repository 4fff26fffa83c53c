// The bar's peers as a log: the capture answers a scripted view, the
// dictation run and the meeting side note what they were asked to do.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/bar.hpp"

namespace palvorin::shell {

class FakeBarPeers final : public BarPeers {
 public:
  CaptureView capture_view(const app::ActiveRecording&) override { return view; }
  void set_capture_paused(const app::ActiveRecording&, bool paused) override {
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
    return start_result;
  }
  void copy_recording_notice() override { log.push_back("copy notice"); }
  OverlayState call_offer_state(bool copied) override {
    return OverlayState{.kind = "offer", .label = copied ? "copied" : "offer", .offer = true};
  }
  void build_tray_menu() override { log.push_back("tray"); }

  CaptureView view;
  std::optional<OverlayState> meeting;
  std::expected<void, std::string> start_result;
  std::vector<std::string> log;
};

}  // namespace palvorin::shell
