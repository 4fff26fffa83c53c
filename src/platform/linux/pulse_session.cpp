/*
 * Drives a PulseAudio main loop on the calling thread, and only while a method runs. The
 * constructor, finish and finish_all wait through run_until, which checks one shared deadline
 * before each turn of the loop. Callers must see ready() before using the context, and renew the
 * deadline before using a kept connection again.
 */
#include "platform/linux/pulse_session.hpp"

#include <algorithm>

namespace palvorin::platform {

using Clock = std::chrono::steady_clock;

PulseSession::PulseSession(std::chrono::milliseconds budget)
    : deadline_(Clock::now() + budget), loop_(pa_mainloop_new()) {
  if (!loop_) return;
  ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "palvorin");
  if (!ctx_) return;
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  ready_ = run_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; });
}

PulseSession::~PulseSession() {
  // The context uses the loop's API, so it has to go before the loop is freed.
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

void PulseSession::renew(std::chrono::milliseconds budget) {
  deadline_ = Clock::now() + budget;
}

bool PulseSession::finish(pa_operation* op) {
  return finish_all({op});
}

bool PulseSession::finish_all(std::initializer_list<pa_operation*> ops) {
  // A null operation could not be started. Waiting is then pointless, but the others still have to
  // be cancelled and released below.
  const bool started = std::ranges::none_of(ops, [](pa_operation* op) { return op == nullptr; });
  const bool done = started && run_until([&] {
                      return std::ranges::all_of(ops, [](pa_operation* op) {
                        return pa_operation_get_state(op) != PA_OPERATION_RUNNING;
                      });
                    });
  for (pa_operation* op : ops) {
    if (!op) continue;
    // Callbacks may point at the caller's local variables, so none may fire after this returns.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  return done;
}

bool PulseSession::broken() const {
  const auto state = pa_context_get_state(ctx_);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool PulseSession::take_waiting() {
  // Each turn handles what is ready now; a few turns take all a quiet
  // server can have sent, and a flood is left for the next call.
  for (int turn = 0; turn < 64; ++turn) {
    const int handled = pa_mainloop_iterate(loop_, 0, nullptr);
    if (handled < 0) return false;
    if (handled == 0) break;
  }
  return !broken();
}

bool PulseSession::run_until(const std::function<bool()>& done) {
  for (;;) {
    // Asked before the deadline, so a result that has already arrived counts even when time is up.
    if (done()) return true;
    if (broken()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    // The timeout is in microseconds, so 2 seconds left become 2000000; as an int it can hold
    // about 35 minutes.
    if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    if (pa_mainloop_dispatch(loop_) < 0) return false;
  }
}

}  // namespace palvorin::platform
