// The dictation run's jobs as a log: each job notes its name and moves the
// dictation's phases as the real run does (a start records, a stop leaves
// the result being made, a cancel ends everything).
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/hotkey.hpp"

namespace palvorin::dictation {

class FakeDictationJobs final : public DictationJobs {
 public:
  void hotkey_dictation(core::Core& core) override {
    core.app_state.with([](core::AppState& s) {
      s.dictation_phase = core::DictationPhase::Recording;
      ++s.dictation_number;
    });
    note("start");
  }
  void stop_dictation(core::Core& core) override {
    core.app_state.with([](core::AppState& s) {
      s.dictation_phase = core::DictationPhase::Finishing;
      s.hotkey_phase = core::HotkeyPhase::Idle;
    });
    note("stop");
  }
  void cancel_dictation(core::Core& core) override {
    core.app_state.with([](core::AppState& s) {
      s.dictation_phase = core::DictationPhase::Idle;
      s.hotkey_phase = core::HotkeyPhase::Idle;
    });
    note("cancel");
  }
  void use_original(core::Core&) override { note("original"); }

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
inline void wait_for_hotkey_jobs(core::Core& core) {
  std::promise<void> done;
  auto ran = done.get_future();
  dictation::send_hotkey_event(core, [&done] { done.set_value(); });
  ran.wait();
}

}  // namespace palvorin::dictation
