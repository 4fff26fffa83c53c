#pragma once

namespace palvorin::app {

// SIGINT and SIGTERM end the program. They are blocked in every thread
// started after `block_stop_signals`, so that only `wait_for_stop_signal`
// receives them.
void block_stop_signals();
// Returns once SIGINT or SIGTERM arrived.
void wait_for_stop_signal();

}  // namespace palvorin::app
