/*
 * Runs the collection for one dictation and publishes the field kind while it is still under way.
 */
#include "dictation/context_collector.hpp"

#include "dictation/context.hpp"

namespace palvorin::dictation {

records::ContextFile collect_dictation_context(core::Core& core, std::uint64_t number,
                                               const std::string& tone_setting,
                                               const std::function<void()>& update_bar) {
  return dictation::collect_context(
      core.desktop, tone_setting, [&](const std::string& kind) {
        // Number and phase are tested in the same `with` call as the write, so a late collector
        // cannot overwrite a newer dictation's kind; it still returns its context.
        const bool current = core.app_state.with([&](core::AppState& s) {
          if (s.dictation_number != number || s.dictation_phase != core::DictationPhase::Recording)
            return false;
          s.field_kind = kind;
          return true;
        });
        if (current) update_bar();
      });
}

}  // namespace palvorin::dictation
