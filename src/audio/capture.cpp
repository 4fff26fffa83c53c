/*
 * Records the microphone, and for a meeting the computer's sound too, into segment files on a
 * thread of its own. start_capture opens the sources and the writer and moves them into that
 * thread, where RecordingLoop drains the sources in short passes, replaces those that died or
 * whose device changed, and writes through write_capture_chunk. The handle shares the stop and
 * pause flags, a status under a mutex and a result slot with the thread. stop_capture sets the
 * stop flag, joins the thread and takes the result from the slot.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "platform/fatal.hpp"

namespace palvorin::audio {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kPass = 250ms;
constexpr auto kPausedPass = 100ms;
constexpr auto kDeviceCheckEvery = 2s;
constexpr auto kReopenNotBefore = 2s;
constexpr auto kMicSilentFor = 3s;
constexpr auto kComputerRetryEvery = 15s;
constexpr auto kZerosWarnAfter = 5s;
constexpr auto kSilenceWarnAfter = 180s;
constexpr auto kDiskCheckEvery = 30s;
constexpr std::int64_t kSleptSeconds = 10;
constexpr std::int64_t kPauseAfterSleepSeconds = 300;
// Below this the status carries a warning; kDiskFullBytes merely chooses the wording once a write
// has failed.
constexpr std::uint64_t kDiskLowBytes = 524'288'000;
constexpr std::uint64_t kBytesPerMinute = 1'920'000;
constexpr std::uint64_t kDiskFullBytes = 1'048'576;

const char* const kAborted = "Aufnahme abgebrochen.";

void set_error(CaptureState& st, std::string text) {
  std::lock_guard lock(*st.status_mu);
  st.status->error = std::move(text);
}

bool has_error(CaptureState& st) {
  std::lock_guard lock(*st.status_mu);
  return st.status->error.has_value();
}

void append(std::vector<float>& to, const std::vector<float>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The recording thread's own bookkeeping.
struct Pacing {
  explicit Pacing(Mono now)
      : last_device_check(now),
        last_mic_reopen(now),
        last_computer_reopen(now),
        last_mic_data(now),
        last_sound(now) {}
  // All of these start at the construction time, so no check or retry is overdue on the first pass
  // and no silence has built up yet.
  Mono last_device_check, last_mic_reopen, last_computer_reopen, last_mic_data, last_sound;
  std::optional<Mono> zeros_since;
  std::optional<Mono> last_disk_check;  // none: overdue
  std::optional<std::string> disk_warning;
  // Time since boot, kept apart from the monotonic times above; check_sleep reads a large gap in
  // it as a sleep.
  std::chrono::nanoseconds last_tick{};
  bool was_paused = false;
  bool paused_by_sleep = false;
  std::unique_ptr<platform::AwakeHold> awake;
};

class RecordingLoop {
 public:
  explicit RecordingLoop(CaptureState& st)
      : st_(st), sv_(*st.services), p_(sv_.clock->monotonic()) {
    // Without this, the first check_sleep would take the whole time since boot as a gap and could
    // pause the recording at once.
    p_.last_tick = sv_.ticks->since_boot();
    if (st_.is_meeting) take_awake();
  }
  ~RecordingLoop() { release_sources(); }

  // Runs passes until the stop was seen or a write failed.
  void run() {
    for (;;) {
      // The flag is read once per turn, so a stop that arrives during a pass still gets one more
      // pass to drain the sources. A stop during a pause skips the pause branch; its last pass
      // finds the sources already released.
      const bool last = st_.stop_flag->is_set();
      bool slept = false;
      if (!last) {
        slept = check_sleep();
        if (st_.paused_flag->load()) {
          if (!paused_pass()) return;
          sv_.wait(*st_.stop_flag, kPausedPass);
          continue;
        }
        if (p_.was_paused) {
          resume();
          // The pause released the sources. Treating the resume like a wake-up makes
          // recording_pass open them again at once instead of after the retry intervals.
          slept = true;
        }
      }
      p_.was_paused = false;
      if (!recording_pass(last, slept) || last) return;
      sv_.wait(*st_.stop_flag, kPass);
    }
  }

  void release_sources() {
    st_.mic_source.reset();
    st_.computer_source.reset();
    p_.awake.reset();
  }

 private:
  void take_awake() {
    if (!p_.awake && sv_.keep_awake) p_.awake = sv_.keep_awake->hold();
  }

  // Whether the gap since the last pass shows a sleep; a long one pauses.
  bool check_sleep() {
    auto tick = sv_.ticks->since_boot();
    // A tick that runs backwards counts as no gap. Otherwise whole seconds count: 9.9 s gives 9
    // and is no sleep, 12 s is a sleep without a pause, and 400 s also pauses.
    auto gap = tick >= p_.last_tick
                   ? std::chrono::duration_cast<std::chrono::seconds>(tick - p_.last_tick).count()
                   : 0;
    p_.last_tick = tick;
    // A pause that was already set is left as it is, so it does not get reported as caused by
    // sleep.
    if (gap >= kPauseAfterSleepSeconds && !st_.paused_flag->load()) {
      st_.paused_flag->store(true);
      p_.paused_by_sleep = true;
    }
    return gap >= kSleptSeconds;
  }

  void resume() {
    if (st_.is_meeting) take_awake();
    // The timers start anew because the paused time would otherwise count as silence: after a
    // pause of ten minutes, the first pass would already exceed the 180 s limit and warn.
    p_.zeros_since.reset();
    p_.paused_by_sleep = false;
    Mono now = sv_.clock->monotonic();
    p_.last_sound = now;
    p_.last_mic_data = now;
  }

  // False when the recording must end.
  bool paused_pass() {
    // Only the first pass of a pause does this work: it writes what the sources still hold, cuts
    // the segment and releases the devices. Later passes just refresh the status.
    if (!p_.was_paused) {
      p_.was_paused = true;
      std::vector<float> mic;
      if (st_.mic_source) {
        if (auto s = drain_source(*st_.mic_source)) mic = std::move(*s);
      }
      std::optional<std::vector<float>> computer;
      if (st_.computer_source)
        computer = drain_source(*st_.computer_source).value_or(std::vector<float>{});
      if (!write_capture_chunk(st_, std::move(mic), std::move(computer))) return false;
      // What is left from before the pause must not run into the sound after it, so the pending
      // computer samples, the filter's state and the partly filled energy frame are dropped.
      if (st_.mixer) st_.mixer->pending_computer.clear();
      if (st_.high_pass) st_.high_pass->reset();
      st_.writer.frame_energy = 0;
      st_.writer.frame_samples = 0;
      // When the pause falls right after a cut, the segment holds no samples and is not cut again.
      if (st_.writer.segment_samples > 0 && !cut_segment(st_.writer)) {
        set_error(st_, base::swiss_spelling(
                           "Die Aufnahme ließ sich nicht mehr speichern. Alles bis hierher ist "
                           "gespeichert."));
        return false;
      }
      release_sources();
    }
    std::lock_guard lock(*st_.status_mu);
    auto& s = *st_.status;
    s.paused = true;
    s.paused_by_sleep = p_.paused_by_sleep;
    s.seconds = static_cast<double>(st_.writer.total_samples) / kTargetRate;
    s.segments = st_.writer.next_index;
    s.warning.reset();
    return true;
  }

  // Opens `opener` anew in place of `source`; the old source's last samples
  // go into `chunk`. Whether the new one opened.
  bool reopen(std::optional<CaptureSource>& source, const SourceOpener& opener, bool failing,
              std::optional<std::vector<float>>& chunk) {
    // The new source is opened while the old one still runs. Samples that arrive during the
    // opening are drained from the old one before it is replaced, and if the opening fails, a
    // working source stays in use.
    auto fresh = open_capture_source(opener);
    if (fresh) {
      if (source) {
        if (auto rest = drain_source(*source)) {
          if (!chunk) chunk.emplace();
          append(*chunk, *rest);
        }
      }
      source = std::move(*fresh);
      return true;
    }
    // A dead source that cannot be replaced is dropped, which leaves the slot empty for the next
    // attempts.
    if (failing) source.reset();
    return false;
  }

  bool recording_pass(bool last, bool slept) {
    const Mono now = sv_.clock->monotonic();
    const bool device_check = !last && now - p_.last_device_check >= kDeviceCheckEvery;
    if (device_check) p_.last_device_check = now;

    // The microphone.
    std::optional<std::vector<float>> mic_chunk;
    if (st_.mic_source) mic_chunk = drain_source(*st_.mic_source);
    if (mic_chunk) p_.last_mic_data = now;
    if (!last) {
      // A missing source counts as failing too. It is retried no sooner than 2 s after the last
      // attempt, while a living microphone must first have delivered nothing for 3 s.
      const bool failing = !st_.mic_source || st_.mic_source->is_dead();
      bool differs = false;
      if (device_check) {
        differs = device_name_differs(st_.mic_source ? st_.mic_source->device_name : std::nullopt,
                                      sv_.resolve_mic());
      }
      const bool due = now - p_.last_mic_reopen >= kReopenNotBefore &&
                       (now - p_.last_mic_data >= kMicSilentFor || failing);
      if (differs || slept || due) {
        if (reopen(st_.mic_source, sv_.open_mic, failing, mic_chunk)) p_.last_mic_data = now;
        // Failed attempts are noted as well; otherwise a missing microphone would be tried on
        // every pass.
        p_.last_mic_reopen = now;
      }
    }
    std::vector<float> mic = mic_chunk.value_or(std::vector<float>{});

    // The computer's sound.
    std::optional<std::vector<float>> computer;
    if (st_.is_meeting) {
      // With a source open this is always set, if only to an empty vector. None tells the mixer
      // that there was no computer source in this pass.
      if (st_.computer_source)
        computer = drain_source(*st_.computer_source).value_or(std::vector<float>{});
      if (!last) {
        const bool failing = st_.computer_source && st_.computer_source->is_dead();
        bool differs = false;
        if (device_check) {
          differs = device_name_differs(
              st_.computer_source ? st_.computer_source->device_name : std::nullopt,
              sv_.default_output_name());
        }
        // Unlike the microphone, an open computer source is not replaced merely for delivering
        // nothing; that takes a sleep, a failure or another output device.
        const bool attempt =
            st_.computer_source
                ? (slept || failing || differs)
                : (now - p_.last_computer_reopen >= kComputerRetryEvery || slept || differs);
        if (attempt) {
          reopen(st_.computer_source, sv_.open_loopback, failing, computer);
          p_.last_computer_reopen = now;
        }
      }
    }

    // Exact zeros from the microphone: muted, or not allowed to record.
    if (std::any_of(mic.begin(), mic.end(), [](float v) { return !(v == 0.0f); })) {
      p_.zeros_since.reset();
    } else if (!mic.empty() && !p_.zeros_since) {
      p_.zeros_since = now;
    }

    auto written = write_capture_chunk(st_, std::move(mic), std::move(computer));
    if (!written) return false;

    if (!written->empty()) {
      double sum = 0;
      for (float v : *written) sum += static_cast<double>(v) * v;
      double mean = sum / static_cast<double>(written->size());
      // The limit of -60 dB is a mean square of 0.000001. A constant 0.01 gives 0.0001, or -40 dB,
      // and counts as sound; 0.0005 gives about -66 dB and does not. In a meeting the written
      // chunk is the mix, so the computer's sound counts as well.
      if (mean > 0 && 10 * std::log10(mean) > -60) p_.last_sound = now;
    }

    if (!p_.last_disk_check || now - *p_.last_disk_check > kDiskCheckEvery) {
      auto free = sv_.free_space(st_.folder);
      if (free && *free < kDiskLowBytes) {
        // Whole minutes, rounded down: 400000000 free bytes give 208, and just below the limit it
        // is 273.
        p_.disk_warning = "Speicher fast voll: noch Platz für etwa " +
                          std::to_string(*free / kBytesPerMinute) + " Minuten";
      } else {
        p_.disk_warning.reset();
      }
      p_.last_disk_check = now;
    }

    std::optional<std::string> warning = p_.disk_warning;
    // Only one warning is shown, and the disk comes before the zeros and the zeros before the
    // silence. As silence must last more than 180 s, the smallest number of minutes named is 3.
    if (!warning && p_.zeros_since && now - *p_.zeros_since >= kZerosWarnAfter) {
      warning = "Kein Ton vom Mikrofon. Ist es erlaubt?";
    } else if (!warning && now - p_.last_sound > kSilenceWarnAfter) {
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - p_.last_sound).count();
      warning = "Seit " + std::to_string(minutes) + " Minuten kein Ton vom Mikrofon";
    }
    // The lock is taken only for the copy into the status, so a reader is not kept waiting by
    // device or disk work and sees the values of one pass together.
    std::lock_guard lock(*st_.status_mu);
    auto& s = *st_.status;
    s.paused = false;
    s.paused_by_sleep = false;
    s.seconds = static_cast<double>(st_.writer.total_samples) / kTargetRate;
    s.segments = st_.writer.next_index;
    s.computer_sound_missing = st_.is_meeting && !st_.computer_source;
    s.warning = std::move(warning);
    return true;
  }

  CaptureState& st_;
  const CaptureServices& sv_;
  Pacing p_;
};

}  // namespace

void StopFlag::set() {
  {
    // Storing under the mutex closes the gap between a waiter's test of the flag and its sleep; a
    // notification in that gap would be lost and the wait would last its full time.
    std::lock_guard lock(mu_);
    set_.store(true);
  }
  cv_.notify_all();
}

bool StopFlag::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Returns at once when the flag is already set, and otherwise says whether it was set before the
  // time ran out.
  return cv_.wait_for(lock, d, [&] { return set_.load(); });
}

bool device_name_differs(const std::optional<std::string>& open,
                         const std::optional<std::string>& resolved) {
  // A device that cannot be named at the moment is no reason to reopen, whereas a known one
  // differs from a source that is missing or has no name.
  if (!resolved) return false;
  if (!open) return true;
  return *open != *resolved;
}

// Without a mixer the microphone goes through the high-pass filter alone; with one, both sounds
// are mixed and their levels are recorded separately. Answers the samples as written, which the
// caller measures for silence. None means the write failed: the error is then in the status and
// the loop must end.
std::optional<std::vector<float>> write_capture_chunk(CaptureState& st, std::vector<float> mic,
                                                      std::optional<std::vector<float>> computer) {
  std::vector<float> chunk;
  if (!st.mixer) {
    if (st.high_pass) st.high_pass->process(mic);
    chunk = std::move(mic);
  } else {
    std::optional<std::span<const float>> other;
    if (computer) other = std::span<const float>(*computer);
    MixedChunk mixed = mix_meeting_audio(*st.mixer, std::move(mic), other);
    if (st.level_file && st.level_file->file)
      accumulate_levels(*st.level_file, mixed.mic, mixed.computer);
    chunk = std::move(mixed.mixed);
  }
  if (write_part_samples(st.writer, chunk)) return chunk;
  auto free = st.services->free_space(st.folder);
  // Free space that cannot be determined gives the general wording, not the one about a full disk.
  std::string first = free && *free < kDiskFullBytes
                          ? "Kein Speicherplatz mehr"
                          : "Die Aufnahme ließ sich nicht mehr speichern";
  set_error(st, base::swiss_spelling(
                    first + ". Die Aufnahme wurde gestoppt, alles bis hierher ist gespeichert."));
  return std::nullopt;
}

std::expected<CaptureResult, std::string> recording_thread(CaptureState state) {
  {
    // The inner scope destroys the loop, and with it the sources and the keep-awake, before the
    // part file is closed.
    RecordingLoop loop(state);
    loop.run();
  }
  const auto& w = state.writer;
  CaptureResult result{static_cast<double>(w.total_samples) / kTargetRate,
                       static_cast<double>(w.voiced_frames) / 10.0, w.peak};
  // Once a write error stands in the status, a failing close is not reported on top of it, and the
  // caller still gets the result with the length so far.
  const bool failed_before = has_error(state);
  auto closed = close_part_file(state.writer);
  if (!failed_before && !closed) return std::unexpected(std::move(closed.error()));
  return result;
}

std::expected<CaptureHandle, std::string> start_capture(
    const fs::path& folder, bool meeting, std::shared_ptr<const CaptureServices> services) {
  auto opened = open_capture_source(services->open_mic);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<CaptureSource> mic = std::move(*opened);
  std::optional<CaptureSource> computer;
  if (meeting) {
    // A meeting starts even without the computer's sound. The status shows it as missing, and the
    // recording passes go on trying to open it.
    if (auto c = open_capture_source(services->open_loopback)) computer = std::move(*c);
  }
  auto writer = new_segment_writer(folder);
  if (!writer) {
    computer.reset();
    mic.reset();
    return std::unexpected(std::move(writer.error()));
  }
  CaptureState st{std::move(*writer),
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::move(mic),
                  std::move(computer),
                  folder,
                  std::make_shared<StopFlag>(),
                  std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::mutex>(),
                  std::make_shared<CaptureStatus>(),
                  meeting,
                  services};
  if (meeting) {
    st.mixer.emplace();
    st.level_file = open_levels_file(folder);
  } else {
    st.high_pass.emplace();
  }
  st.status->computer_sound_missing = meeting && !st.computer_source;

  // The shared pointers are copied into the handle before `st` is moved into the thread and its
  // own are gone.
  CaptureHandle handle;
  handle.stop_flag = st.stop_flag;
  handle.paused_flag = st.paused_flag;
  handle.status_mu = st.status_mu;
  handle.status = st.status;
  handle.result = std::make_shared<ThreadResult>();
  handle.services = services;
  try {
    handle.thread.emplace([state = std::move(st), slot = handle.result]() mutable {
      // An exception that left the thread's function would terminate the whole program.
      try {
        auto r = recording_thread(std::move(state));
        std::lock_guard lock(slot->mu);
        slot->value = std::move(r);
      } catch (...) {
        // The state's destruction released the sources and the keep-awake;
        // the empty slot tells the stop that the recording broke off.
      }
    });
  } catch (const std::system_error& e) {
    platform::fatal(std::string("could not start the recording thread: ") + e.what());
  }
  return handle;
}

CaptureHandle::~CaptureHandle() {
  // Destroying a std::thread that is still joinable terminates the program, so a handle dropped
  // without stop_capture asks the recording to stop and lets the thread finish on its shared
  // state. A handle that was moved from has no joinable thread, and its flag is not touched.
  if (thread && thread->joinable()) {
    stop_flag->set();
    thread->detach();
  }
}

CaptureStatus CaptureHandle::status_copy() const {
  std::lock_guard lock(*status_mu);
  return *status;
}

std::expected<CaptureResult, std::string> stop_capture(CaptureHandle handle) {
  if (!handle.thread || !handle.thread->joinable()) return std::unexpected(std::string(kAborted));
  // The wait comes before the flag, so the thread goes on recording for these 120 ms.
  handle.services->sleeper->sleep_for(120ms);
  handle.stop_flag->set();
  handle.thread->join();
  handle.thread.reset();
  std::lock_guard lock(handle.result->mu);
  // The slot is still empty after the join when the thread ended with an exception.
  if (!handle.result->value) return std::unexpected(std::string(kAborted));
  return std::move(*handle.result->value);
}

void stop_and_delete_thread(fs::path folder, CaptureHandle handle) {
  // Stopping blocks until the recording thread has ended, so it happens on a thread of its own.
  // The folder is removed only after that, as the recording writes into it until then; a failed
  // removal is ignored.
  std::thread([folder = std::move(folder), h = std::move(handle)]() mutable {
    (void)stop_capture(std::move(h));
    std::error_code ec;
    fs::remove_all(folder, ec);
  }).detach();
}

std::shared_ptr<const CaptureServices> system_capture_services(MicDevices devices) {
  auto sv = std::make_shared<CaptureServices>();
  sv->open_mic = mic_opener(devices);
  sv->open_loopback = loopback_opener(devices.host);
  // The lambdas hold copies of what they need from `devices`, because the services outlive this
  // call.
  sv->resolve_mic = [devices] { return resolve_mic(devices); };
  sv->default_output_name = [host = devices.host] { return default_output_name(*host); };
  sv->free_space = [](const fs::path& folder) { return free_disk_space(folder); };
  sv->clock = std::make_shared<store::SystemClock>();
  sv->ticks = std::make_shared<store::BootTickClock>();
  sv->wait = [](StopFlag& stop, std::chrono::milliseconds d) { stop.wait_for(d); };
  sv->sleeper = std::make_shared<store::SystemSleeper>();
  sv->keep_awake = platform::logind_keep_awake();
  return sv;
}

}  // namespace palvorin::audio
