#include "guards/signal_stacks.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace palvorin::guards {

namespace {

// Room for the fatal-signal handler: it reads the memory map line by line
// and builds its record in fixed buffers of a few kilobytes.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> new_threads_get_stacks{false};

CreateThread system_create_thread() {
  static const auto create = reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
  return create;
}

// Frees a thread's signal stack when the thread ends, however it ends.
pthread_key_t stack_key;
pthread_once_t stack_key_once = PTHREAD_ONCE_INIT;

void release_signal_stack(void* stack) {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack, kSignalStackBytes);
}

struct ThreadStart {
  void* (*work)(void*);
  void* arg;
};

void* start_with_signal_stack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  install_signal_stack();
  return start.work(start.arg);
}

}  // namespace

void install_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  ::pthread_once(&stack_key_once, [] { ::pthread_key_create(&stack_key, release_signal_stack); });
  void* stack = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = kSignalStackBytes;
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(stack, kSignalStackBytes);
    return;
  }
  ::pthread_setspecific(stack_key, stack);
}

void give_new_threads_signal_stacks() {
  (void)system_create_thread();
  new_threads_get_stacks.store(true, std::memory_order_release);
}

}  // namespace palvorin::guards

// The process's one way to start a thread, taken over: the thread starts on
// a small trampoline that gives it its signal stack first.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*work)(void*),
                                                                     void* arg) noexcept {
  using namespace palvorin::guards;
  const CreateThread create = system_create_thread();
  if (create == nullptr) return EAGAIN;
  if (!new_threads_get_stacks.load(std::memory_order_acquire))
    return create(thread, attr, work, arg);
  auto* start = new (std::nothrow) ThreadStart{work, arg};
  if (start == nullptr) return create(thread, attr, work, arg);
  const int rc = create(thread, attr, start_with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}
