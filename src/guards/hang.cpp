#include "guards/hang.hpp"

#include <dlfcn.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.hpp"

namespace palvorin::guards {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kTick = 1s;
constexpr auto kLateTick = 5s;
constexpr auto kHangAfter = 8s;
constexpr std::size_t kSampleSlots = 52;
constexpr auto kTestDelay = 3s;
constexpr auto kTestHang = 12s;

// Time from `from` to `to`; none when the clock seems to run backwards.
std::chrono::steady_clock::duration elapsed(Instant from, Instant to) {
  return to > from ? to - from : std::chrono::steady_clock::duration::zero();
}

// The stack sample of the main thread, filled by the main thread itself in
// its signal handler: a frame-pointer walk into fixed slots, no allocation,
// no lock. It lives as long as the process, so that an answer that comes
// after the guard stopped waiting writes nowhere harmful.
struct StackSample {
  std::uintptr_t addresses[kSampleSlots];
  std::atomic<int> count{0};
  sem_t done;
  std::uintptr_t stack_low = 0;
  std::uintptr_t stack_high = 0;
};

int sample_signal() {
  return SIGRTMIN + 5;
}

void on_sample_signal(int, siginfo_t* info, void* context) {
  auto* sample = static_cast<StackSample*>(info->si_value.sival_ptr);
  if (sample == nullptr) return;
  const int saved_errno = errno;
  int n = 0;
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  auto fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  if (ip != 0) {
    sample->addresses[n++] = ip;
    // Each frame holds the caller's frame pointer and the return address;
    // only frames inside the main thread's stack are believed.
    while (n < static_cast<int>(kSampleSlots) && fp % sizeof(std::uintptr_t) == 0 &&
           fp >= sample->stack_low && fp + 2 * sizeof(std::uintptr_t) <= sample->stack_high) {
      const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
      if (frame[1] == 0) break;
      sample->addresses[n++] = frame[1];
      if (frame[0] <= fp) break;
      fp = frame[0];
    }
  }
#else
  (void)context;
#endif
  sample->count.store(n);
  ::sem_post(&sample->done);
  errno = saved_errno;
}

// The main thread's code addresses, innermost first; none when it did not
// answer within a second.
std::vector<std::uintptr_t> sample_stack(StackSample& sample, pthread_t main) {
  sigval value{};
  value.sival_ptr = &sample;
  if (::pthread_sigqueue(main, sample_signal(), value) != 0) return {};
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  int rc;
  while ((rc = ::sem_timedwait(&sample.done, &deadline)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return {};
  return std::vector<std::uintptr_t>(sample.addresses, sample.addresses + sample.count.load());
}

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

void hang_guard_thread(const MainThread& main, const fs::path& data_folder, StackSample& sample) {
  name_thread("watchdog");
  const store::SystemClock clock;
  store::SystemSleeper sleeper;
  if (!wait_for_hang(main.post, clock, sleeper)) return;
  const auto frames = hang_frames(sample_stack(sample, main.id), loaded_module);
  (void)write_report_file(data_folder, kHangTemp, kHangFile,
                          make_report("AppHang", "hang", now_secs(), frames));
}

void test_failure_thread(const MainThread& main, const std::string& value) {
  name_thread("test-failure");
  std::this_thread::sleep_for(kTestDelay);
  if (value != "hang") return;
  (void)main.post([] { std::this_thread::sleep_for(kTestHang); });
}

template <class F>
void start_detached(F work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread, no guard: the program runs on without it.
  }
}

}  // namespace

bool wait_for_hang(const PostToMain& post, const store::Clock& clock, store::Sleeper& sleeper) {
  // Set by the probe on the main thread, taken by the guard at every tick.
  auto answered = std::make_shared<std::atomic<bool>>(true);
  Instant wait_start = clock.monotonic();
  Instant last_tick = wait_start;
  for (;;) {
    sleeper.sleep_for(kTick);
    const Instant now = clock.monotonic();
    if (elapsed(last_tick, now) > kLateTick) wait_start = now;
    if (answered->exchange(false)) {
      if (!post([answered] { answered->store(true); })) return false;
      wait_start = now;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(elapsed(wait_start, now)) >=
               kHangAfter) {
      return true;
    }
    last_tick = now;
  }
}

std::vector<Frame> hang_frames(const std::vector<std::uintptr_t>& addresses,
                               const ModuleLookup& lookup) {
  std::vector<Frame> frames;
  std::uintptr_t previous = 0;
  for (const std::uintptr_t address : addresses) {
    if (address == 0 || address == previous) continue;
    previous = address;
    if (frames.size() == kMaxFrames) break;
    Frame frame;
    if (const auto module = lookup(address)) {
      frame.module = clean_symbol(base_name(module->path));
      frame.function = clean_symbol(hex_text(address >= module->base ? address - module->base : 0));
    } else {
      frame.function = clean_symbol(hex_text(address));
    }
    if (!frame.empty()) frames.push_back(std::move(frame));
  }
  return frames;
}

std::optional<LoadedModule> loaded_module(std::uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr)
    return std::nullopt;
  LoadedModule module{info.dli_fname ? info.dli_fname : "",
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase)};
  if (module.path.empty()) {
    // The program itself may be listed without a name.
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n > 0) module.path.assign(exe, static_cast<std::size_t>(n));
  }
  return module;
}

std::optional<std::string> test_failure_setting(const platform::Env& env) {
  auto value = env("WENDRAGO_TEST_FAILURE");
  if (!value) return std::nullopt;
  for (std::size_t i = 0; i < value->size();) {
    const std::size_t n =
        static_cast<unsigned char>((*value)[i]) < 0x80 ? 1 : base::utf8_sequence_length(*value, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return value;
}

void start_hang_guard(MainThread main, fs::path data_folder,
                      std::optional<std::string> test_failure) {
  static StackSample sample;
  pthread_attr_t attr;
  bool watchable = ::pthread_getattr_np(main.id, &attr) == 0;
  if (watchable) {
    void* low = nullptr;
    std::size_t size = 0;
    watchable = ::pthread_attr_getstack(&attr, &low, &size) == 0;
    ::pthread_attr_destroy(&attr);
    sample.stack_low = reinterpret_cast<std::uintptr_t>(low);
    sample.stack_high = sample.stack_low + size;
  }
  if (watchable) {
    struct sigaction action {};
    action.sa_sigaction = on_sample_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    watchable =
        ::sem_init(&sample.done, 0, 0) == 0 && ::sigaction(sample_signal(), &action, nullptr) == 0;
  }
  if (watchable)
    start_detached([main, data_folder] { hang_guard_thread(main, data_folder, sample); });
  if (test_failure)
    start_detached([main, value = std::move(*test_failure)] { test_failure_thread(main, value); });
}

}  // namespace palvorin::guards
