// Loaded into the built program with LD_PRELOAD: the system refuses every
// thread that the program's own code asks for with an 8 MiB stack, so that
// start-up breaks its contract the way a system out of memory would make it.
// Threads of the libraries it loads are left alone.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cerrno>

namespace {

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

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  std::size_t size = 0;
  Dl_info where{};
  if (attr != nullptr && pthread_attr_getstacksize(attr, &size) == 0 && size == 8u * 1024 * 1024 &&
      dladdr(reinterpret_cast<void*>(start), &where) != 0 && where.dli_fbase == program_base())
    return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
