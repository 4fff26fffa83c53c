// A connection to the sound server with a deadline for everything done
// through it: for callers that must never hang on a hung or missing server,
// such as those holding the main lock or looking every few seconds. Nothing
// runs between calls, so a connection kept for later costs no wake-ups.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <functional>

namespace palvorin::platform {

class PulseSession {
 public:
  explicit PulseSession(std::chrono::milliseconds budget);
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  bool ready() const { return ready_; }
  // A new deadline, from now, for the next operations of a kept connection.
  void renew(std::chrono::milliseconds budget);
  pa_context* context() const { return ctx_; }

  // Runs the operation until it is done; false when it failed, the
  // connection broke or the deadline passed (the operation is then
  // cancelled, so its callback never runs later).
  bool finish(pa_operation* op);
  // The same for several operations under way together.
  bool finish_all(std::initializer_list<pa_operation*> ops);
  // Handles what the server sent since the last call (its events) without
  // waiting for more; false when the connection broke.
  bool take_waiting();

 private:
  // Whether the connection failed or ended.
  bool broken() const;
  // Turns the loop until `done` holds; false on a failed connection or when
  // the deadline passes first.
  bool run_until(const std::function<bool()>& done);

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

}  // namespace palvorin::platform
