// Auto-reset events on eventfd, the stream threads' name and priority, and the
// performance-counter time line on the monotonic clock.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "platform/audio_session.hpp"

namespace palvorin::platform::audio_session {

namespace {

// An eventfd without the semaphore flag: a read takes the whole count, so
// any number of sets before a wait are one signal, as an auto-reset event.
class EventFd final : public Event {
 public:
  explicit EventFd(int fd) : fd_(fd) {}
  ~EventFd() override { ::close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  bool set() override {
    std::uint64_t one = 1;
    for (;;) {
      if (::write(fd_, &one, sizeof one) == sizeof one) return true;
      // A full counter is still signalled.
      if (errno == EAGAIN) return true;
      if (errno != EINTR) return false;
    }
  }
  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::shared_ptr<Event>, HResult> create_event() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(from_errno(errno));
  return std::make_shared<EventFd>(fd);
}

std::expected<std::size_t, int> wait_for_any(std::span<Event* const> events) {
  // On the stack: a stream thread waits here on every pass.
  std::array<pollfd, 8> fds{};
  if (events.size() > fds.size()) return std::unexpected(EINVAL);
  for (;;) {
    for (std::size_t i = 0; i < events.size(); ++i) fds[i] = {events[i]->descriptor(), POLLIN, 0};
    int n = ::poll(fds.data(), events.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) return std::unexpected(EBADF);
      if ((fds[i].revents & POLLIN) == 0) continue;
      std::uint64_t count = 0;
      if (::read(fds[i].fd, &count, sizeof count) == sizeof count) return i;
      // Someone else took the signal first: wait again.
      if (errno != EAGAIN && errno != EINTR) return std::unexpected(errno);
    }
  }
}

void set_current_thread_name(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
}

bool raise_current_thread_priority() {
  sched_param param{};
  int max = ::sched_get_priority_max(SCHED_RR);
  if (max < 0) return false;
  // Well above ordinary real-time work, below the kernel's own threads.
  param.sched_priority = max / 2 + 1;
  return ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0;
}

std::int64_t performance_counter_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace palvorin::platform::audio_session
