// A signal stack for every thread. A stack overflow leaves the overflowing
// thread no room to run the fatal-signal handler on its own stack, so each
// thread needs an alternate stack of its own, and threads start without one.
// Once turned on, every thread the process starts from then on (through
// pthread_create, which this module takes over for the whole process: the
// program's own threads, the runtime's pools and the libraries' threads
// alike) gets one before its work begins, and gives it back when it ends.
#pragma once

namespace palvorin::guards {

// Gives the calling thread its alternate signal stack, unless it has one.
void install_signal_stack();

// From now on every new thread gets one too.
void give_new_threads_signal_stacks();

}  // namespace palvorin::guards
