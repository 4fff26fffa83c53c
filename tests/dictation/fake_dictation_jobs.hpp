// The dictation run's jobs as a log: each job notes its name and moves the
// dictation's phases as the real run does (a start records, a stop leaves
// the result being made, a cancel ends everything).
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/hotkey.hpp"

namespace palvorin::app {

class FakeDictationJobs final : public DictationJobs {
 public:
  void hotkey_dictation(Core& core) override {
    core.app_state.with([](AppState& s) {
      s.dictation_phase = DictationPhase::Recording;
      ++s.dictation_number;
    });
    note("start");
  }
  void stop_dictation(Core& core) override {
    core.app_state.with([](AppState& s) {
      s.dictation_phase = DictationPhase::Finishing;
      s.hotkey_phase = HotkeyPhase::Idle;
    });
    note("stop");
  }
  void cancel_dictation(Core& core) override {
    core.app_state.with([](AppState& s) {
      s.dictation_phase = DictationPhase::Idle;
      s.hotkey_phase = HotkeyPhase::Idle;
    });
    note("cancel");
  }
  void use_original(Core&) override { note("original"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Returns once every job queued so far has run: jobs run in order.
inline void wait_for_hotkey_jobs(Core& core) {
  std::promise<void> done;
  auto ran = done.get_future();
  send_hotkey_event(core, [&done] { done.set_value(); });
  ran.wait();
}

}  // namespace palvorin::app
