// The collector thread of a dictation: the focused application's kind, its
// selected text and the tone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/core.hpp"
#include "records/context.hpp"

namespace palvorin::dictation {

// The thread body for dictation `number`. Once the kind is known it goes into
// the state — only while that dictation still records — and `update_bar`
// shows it; then the selected text is read.
records::ContextFile collect_dictation_context(core::Core& core, std::uint64_t number,
                                               const std::string& tone_setting,
                                               const std::function<void()>& update_bar);

}  // namespace palvorin::dictation
