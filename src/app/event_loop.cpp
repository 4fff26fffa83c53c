#include "app/event_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace palvorin::app {

namespace {

// The write end a stop signal's handler reports to. A signal handler can
// reach nothing else, so this one descriptor is process-wide.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

// Libraries may start threads with the signals unblocked (the web engine
// does): the handler makes a signal that lands there a request to stop too,
// never the default death.
void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (stop_pipe[0] >= 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
  block_stop_signals();
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) != 1) {
  }
}

struct StopSignals::State {
  enum class Mode { Keep, EndAtOnce, HandOver };
  std::mutex mu;
  Mode mode = Mode::Keep;
  bool stopped = false;
  std::function<void()> on_stop;
};

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
  block_stop_signals();
  // The thread outlives this object when the start-up ends early (another
  // start took over): it shares the state and ends with the process.
  std::thread([state = state_] {
    for (;;) {
      wait_for_stop_signal();
      std::unique_lock lock(state->mu);
      if (state->mode == State::Mode::EndAtOnce) end_process();
      state->stopped = true;
      if (state->mode == State::Mode::Keep) continue;
      auto on_stop = state->on_stop;
      lock.unlock();
      on_stop();
    }
  }).detach();
}

void StopSignals::end_at_once() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) end_process();
  state_->mode = State::Mode::EndAtOnce;
}

void StopSignals::hand_to(std::function<void()> on_stop) {
  std::unique_lock lock(state_->mu);
  state_->mode = State::Mode::HandOver;
  state_->on_stop = std::move(on_stop);
  if (!state_->stopped) return;
  auto stop = state_->on_stop;
  lock.unlock();
  stop();
}

}  // namespace palvorin::app
