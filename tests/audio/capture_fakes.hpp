// Stand-ins for a capture's surroundings: sources the test feeds by hand,
// and passes that run one at a time on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "audio/capture.hpp"

namespace palvorin::audio::fakes {

using namespace std::chrono_literals;

// Sources that open at once at 16 kHz under the name the test gives.
class FakeOpener {
 public:
  struct Opened {
    SourceShared shared;
    std::shared_ptr<StopChannel> stop;
    bool dropped() const {
      std::lock_guard lock(stop->mu);
      return stop->disconnected;
    }
  };

  SourceOpener opener() {
    return [this](const SourceShared& shared) -> std::expected<OpenedStream, std::string> {
      std::function<void()> hook;
      std::shared_ptr<StopChannel> stop;
      std::optional<std::string> name;
      {
        std::lock_guard lock(mu_);
        ++opens_;
        hook = std::exchange(on_open_, nullptr);
        if (!fail_) {
          shared.device_rate->store(kTargetRate);
          stop = std::make_shared<StopChannel>();
          opened_.push_back({shared, stop});
          name = name_;
        }
      }
      if (hook) hook();
      if (!stop) return std::unexpected(std::string(kNoMicrophone));
      return OpenedStream{StopSender(stop), std::move(name)};
    };
  }

  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  void set_fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  void set_name(std::optional<std::string> n) {
    std::lock_guard lock(mu_);
    name_ = std::move(n);
  }
  // Runs once, during the next opening.
  void on_open(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_open_ = std::move(f);
  }
  Opened source(std::size_t i) {
    std::lock_guard lock(mu_);
    return opened_.at(i);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return opened_.size();
  }
  // Appends samples to the newest source.
  void feed(const std::vector<float>& samples) { feed_to(count() - 1, samples); }
  void feed_to(std::size_t i, const std::vector<float>& samples) {
    auto s = source(i);
    std::lock_guard lock(s.shared.buffer->mu);
    s.shared.buffer->samples.insert(s.shared.buffer->samples.end(), samples.begin(), samples.end());
  }

 private:
  std::mutex mu_;
  int opens_ = 0;
  bool fail_ = false;
  std::optional<std::string> name_ = "Mikrofon A";
  std::vector<Opened> opened_;
  std::function<void()> on_open_;
};

// The recording thread's waits between passes, taken one at a time: the
// thread waits until the test lets it make the next pass, and virtual time
// moves on by the wait's length.
class Lockstep {
 public:
  Lockstep(store::ManualClock& clock, store::ManualTickClock& ticks)
      : clock_(clock), ticks_(ticks) {}

  void wait(StopFlag& stop, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    waiting_ = true;
    cv_.notify_all();
    while (released_ == 0 && !stop.is_set()) cv_.wait_for(lock, 5ms);
    if (released_ > 0) --released_;
    waiting_ = false;
    clock_.advance(d);
    ticks_.advance(d);
  }

  // Waits until the thread has made its first pass.
  void settle() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return waiting_ && released_ == 0; }))
      ADD_FAILURE() << "the recording thread does not wait";
  }
  // Lets the thread make `n` more passes.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard lock(mu_);
        ++released_;
        waiting_ = false;
      }
      cv_.notify_all();
      settle();
    }
  }
  // Lets the thread go on without waiting for its next wait (it may end).
  void release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
      waiting_ = false;
    }
    cv_.notify_all();
  }
  std::chrono::milliseconds last_wait() {
    std::lock_guard lock(mu_);
    return waits_.empty() ? 0ms : waits_.back();
  }

 private:
  store::ManualClock& clock_;
  store::ManualTickClock& ticks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  int released_ = 0;
  bool waiting_ = false;
};

class CountingKeepAwake final : public platform::KeepAwake {
 public:
  std::unique_ptr<platform::AwakeHold> hold() override {
    struct Hold : platform::AwakeHold {
      explicit Hold(std::atomic<int>& n) : n_(n) { ++n_; }
      ~Hold() override { --n_; }
      std::atomic<int>& n_;
    };
    return std::make_unique<Hold>(held);
  }
  std::atomic<int> held{0};
};

// `n` samples of a sine at 16 kHz.
inline std::vector<float> sine(std::size_t n, double hz, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 16000));
  return out;
}

}  // namespace palvorin::audio::fakes
