/*
 * Runs a callable on its own pthread and blocks until it ends. The job record sits on the caller's
 * stack and is shared with the thread; the join keeps it alive long enough and lets `failed` be
 * read only after the thread is done.
 */
#include "app/big_stack.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "platform/fatal.hpp"

namespace palvorin::app {

namespace {

struct Job {
  const std::function<void()>* work;
  bool failed = false;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception leaving a pthread start routine would terminate the process before the caller
  // could name `what`.
  try {
    (*job->work)();
  } catch (...) {
    // The report names this thread's failure; the line and the exit follow
    // on the thread that waited.
    platform::run_crash_hook(std::source_location::current());
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void run_on_big_stack(const std::function<void()>& work, const std::string& what) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  Job job{&work};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::cerr << what << " panicked during creation" << std::endl;
    // Ends at once, without destructors or exit handlers.
    std::_Exit(platform::kCrashExitCode);
  }
}

}  // namespace palvorin::app
