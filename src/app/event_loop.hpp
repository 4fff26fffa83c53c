#pragma once

#include <functional>
#include <memory>

namespace palvorin::app {

// SIGINT and SIGTERM end the program. They are blocked in every thread
// started after `block_stop_signals`, so that only `wait_for_stop_signal`
// receives them.
void block_stop_signals();
// Returns once SIGINT or SIGTERM arrived.
void wait_for_stop_signal();

// Takes SIGINT and SIGTERM on a thread of its own from the start of the
// program, so that a stop never waits for the start-up to finish. What a
// stop does depends on how far the program has come:
//   - at first it is kept: the start-up still writes the data folder, and
//     `end_at_once` ends the program with 0 once that is done;
//   - after `end_at_once`, while the windows are made, a stop ends the
//     process there and then with 0: nothing of the user's is open yet;
//   - after `hand_to`, a stop calls the function given, on the signals'
//     thread (the loop's quit, which ends what runs and then the process).
class StopSignals {
 public:
  // Blocks the signals in the calling thread and starts the thread.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends the process with 0 when a stop has come already.
  void end_at_once();
  void hand_to(std::function<void()> on_stop);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace palvorin::app
