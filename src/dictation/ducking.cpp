/*
 * Lowers the output volume shortly after a dictation starts and puts it back on request. The
 * waiting thread carries its dictation's number, so the check under the state lock can tell
 * whether that same dictation is still recording.
 */
#include "dictation/ducking.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "platform/fatal.hpp"

namespace palvorin::dictation {

void duck_if_recording(core::Core& core, bool check_number, std::uint64_t expected) {
  core.app_state.with([&](core::AppState& s) {
    if (s.dictation_phase != core::DictationPhase::Recording || s.running_meeting) return;
    // A thread that slept through a stop and a new start finds a different number here and does
    // nothing.
    if (check_number && s.dictation_number != expected) return;
    if (!s.running_dictation) return;
    const auto& capture = s.running_dictation->capture;
    if (capture && capture->paused_flag && capture->paused_flag->load()) return;
    if (!s.current_settings.duckMusic) return;
    // Still under the main lock: a stop or pause waits until the volume is
    // lowered, and then finds it lowered.
    audio::duck_output_volume(core.shared.ducking, *core.shared.output_volume);
  });
}

void ducking_thread(core::Core& core, std::uint64_t number) {
  core.sleeper.sleep_for(kDuckDelay);
  duck_if_recording(core, true, number);
}

void start_ducking_thread(core::Core& core, std::uint64_t number) {
  try {
    // The number is copied but core is only referenced, so core has to outlive the sleeping
    // thread.
    std::thread([&core, number] { ducking_thread(core, number); }).detach();
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void restore_output_volume(core::Core& core) {
  audio::restore_output_volume(core.shared.ducking, *core.shared.output_volume);
}

}  // namespace palvorin::dictation
