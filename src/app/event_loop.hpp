#pragma once

namespace palvorin::app {

// Runs the main thread's loop until SIGINT or SIGTERM arrives; returns the
// process exit code (0). The signals are blocked in every thread started
// afterwards, so only this loop receives them: call it before starting
// threads, or block the signals first with `block_stop_signals`.
void block_stop_signals();
int run_until_stopped();

}  // namespace palvorin::app
