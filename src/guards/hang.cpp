#include "guards/hang.hpp"

#include <dlfcn.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "guards/own_modules.hpp"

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

// How much of the main thread's stack a sample keeps, from its innermost
// frame outwards: far more than an event loop's frames take.
constexpr std::size_t kStackCopyBytes = 512 * 1024;
// The general registers an x86-64 unwind starts from, in DWARF's numbering:
// rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15, and the return address
// column (the instruction pointer).
constexpr std::size_t kDwarfRegisters = 17;

// The stack sample of the main thread, taken by the main thread itself in
// its signal handler: its registers and a copy of its stack, into fixed
// buffers, with no allocation, no lock and nothing but memory copies. The
// frames are found afterwards, on the guard's thread, by an unwinder that
// reads the modules' unwind tables, so that frames of libraries built
// without frame pointers (the C library, GLib, GTK) are walked like our own.
// It lives as long as the process, so that an answer that comes after the
// guard stopped waiting writes nowhere harmful.
struct StackSample {
  std::uint64_t registers[kDwarfRegisters];
  std::uint8_t stack[kStackCopyBytes];
  std::uintptr_t stack_start = 0;  // the address of stack[0]
  std::size_t stack_bytes = 0;
  std::atomic<bool> taken{false};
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
  bool taken = false;
#if defined(__x86_64__)
  const auto& g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  const int order[kDwarfRegisters] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                      REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                      REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (std::size_t i = 0; i < kDwarfRegisters; ++i)
    sample->registers[i] = static_cast<std::uint64_t>(g[order[i]]);
  const auto sp = static_cast<std::uintptr_t>(g[REG_RSP]);
  // Only the main thread's own stack is copied.
  if (sp >= sample->stack_low && sp < sample->stack_high) {
    sample->stack_start = sp;
    sample->stack_bytes = std::min<std::size_t>(kStackCopyBytes, sample->stack_high - sp);
    std::memcpy(sample->stack, reinterpret_cast<const void*>(sp), sample->stack_bytes);
    taken = true;
  }
#else
  (void)context;
#endif
  sample->taken.store(taken);
  ::sem_post(&sample->done);
  errno = saved_errno;
}

// The unwinder's view of the sampled thread: its registers and, for memory,
// the stack copy; an address outside the copy is read from the process as it
// is now (the unwinder reads little beside the stack).
bool read_sampled_word(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  const auto* sample = static_cast<const StackSample*>(arg);
  if (address >= sample->stack_start &&
      address + sizeof(Dwarf_Word) <= sample->stack_start + sample->stack_bytes) {
    std::memcpy(result, sample->stack + (address - sample->stack_start), sizeof(Dwarf_Word));
    return true;
  }
  iovec local{result, sizeof(Dwarf_Word)};
  iovec remote{reinterpret_cast<void*>(address), sizeof(Dwarf_Word)};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(sizeof(Dwarf_Word));
}

pid_t sampled_thread(Dwfl* dwfl, void* arg, void** thread_arg) {
  // One thread, listed once: the process id names it.
  if (*thread_arg != nullptr) return 0;
  *thread_arg = arg;
  return dwfl_pid(dwfl);
}

bool sampled_registers(Dwfl_Thread* thread, void* arg) {
  const auto* sample = static_cast<const StackSample*>(arg);
  Dwarf_Word registers[kDwarfRegisters];
  for (std::size_t i = 0; i < kDwarfRegisters; ++i) registers[i] = sample->registers[i];
  return dwfl_thread_state_registers(thread, 0, kDwarfRegisters, registers);
}

struct FrameWalk {
  std::vector<std::uintptr_t> addresses;
};

int take_frame(Dwfl_Frame* frame, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  Dwarf_Addr pc = 0;
  if (!dwfl_frame_pc(frame, &pc, nullptr) || pc == 0) return DWARF_CB_ABORT;
  walk->addresses.push_back(static_cast<std::uintptr_t>(pc));
  return walk->addresses.size() < kSampleSlots ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// The code addresses of the sample, innermost first: the interrupted
// instruction, then the return address of every frame outwards.
std::vector<std::uintptr_t> unwind_sample(StackSample& sample) {
  const OwnModules dwfl = own_modules();
  if (!dwfl) return {};
  static const Dwfl_Thread_Callbacks kThread = {sampled_thread,    nullptr, read_sampled_word,
                                                sampled_registers, nullptr, nullptr};
  if (!dwfl_attach_state(dwfl.get(), nullptr, ::getpid(), &kThread, &sample)) return {};
  FrameWalk walk;
  (void)dwfl_getthread_frames(dwfl.get(), ::getpid(), take_frame, &walk);
  return walk.addresses;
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
  if (rc != 0 || !sample.taken.load()) return {};
  return unwind_sample(sample);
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
