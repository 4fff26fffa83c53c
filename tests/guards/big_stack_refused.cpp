// Loaded into the built program with LD_PRELOAD: the system refuses every
// thread that the program's own code asks for with an 8 MiB stack, so that
// start-up breaks its contract the way a system out of memory would make it.
// Threads of the libraries it loads are left alone. The program may start
// every thread through a routine of its own, so the thread is known by the
// stack size the program's code set on its attributes, not by its routine.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cerrno>

namespace {

constexpr std::size_t kBigStack = 8u * 1024 * 1024;

// The attributes this thread's program code last gave a big stack.
thread_local const pthread_attr_t* asked_big = nullptr;

void* program_base() {
  void* base = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<void**>(out) = reinterpret_cast<void*>(info->dlpi_addr);
        return 1;  // the first object is the program itself
      },
      &base);
  return base;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_attr_setstacksize(pthread_attr_t* attr, std::size_t size) {
  using Set = int (*)(pthread_attr_t*, std::size_t);
  static const auto real = next_definition<Set>("pthread_attr_setstacksize");
  Dl_info where{};
  if (size == kBigStack && dladdr(__builtin_return_address(0), &where) != 0 &&
      where.dli_fbase == program_base())
    asked_big = attr;
  return real(attr, size);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  std::size_t size = 0;
  if (attr != nullptr && attr == asked_big && pthread_attr_getstacksize(attr, &size) == 0 &&
      size == kBigStack) {
    asked_big = nullptr;
    return EAGAIN;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = next_definition<Create>("pthread_create");
  return real(thread, attr, start, arg);
}
