// The outputs are the sound server's sinks, named by their sink names. A
// sink's level is its loudest channel relative to 100 %; setting a level
// scales every channel alike, so the balance between them stays.
//
// Each call opens its own connection and gives up after a fixed time: the
// program lowers the volume while it holds its main lock, which a hung sound
// server must never keep.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "platform/output_volume.hpp"

namespace palvorin::platform {

namespace {

using Clock = std::chrono::steady_clock;

// One connection to the sound server with a deadline for everything done
// through it.
class Session {
 public:
  explicit Session(std::chrono::milliseconds budget)
      : deadline_(Clock::now() + budget), loop_(pa_mainloop_new()) {
    if (!loop_) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "palvorin");
    if (!ctx_) return;
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    ready_ = run_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; });
  }
  ~Session() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return ctx_; }

  // Runs the operation until it is done; false when it failed, the
  // connection broke or the deadline passed (the operation is then
  // cancelled, so its callback never runs later).
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  // Turns the loop until `done` holds; false on a failed connection or when
  // the deadline passes first.
  bool run_until(const std::function<bool()>& done) {
    for (;;) {
      if (done()) return true;
      const auto state = pa_context_get_state(ctx_);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

std::optional<pa_cvolume> sink_volume(Session& s, const std::string& sink) {
  struct Result {
    std::optional<pa_cvolume> volume;
  } result;
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol == 0 && info) static_cast<Result*>(data)->volume = info->volume;
  };
  if (!s.finish(pa_context_get_sink_info_by_name(s.context(), sink.c_str(), on_info, &result)))
    return std::nullopt;
  if (result.volume && !pa_cvolume_valid(&*result.volume)) return std::nullopt;
  return result.volume;
}

std::optional<std::string> default_sink(Session& s) {
  std::optional<std::string> name;
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    if (info && info->default_sink_name && *info->default_sink_name)
      *static_cast<std::optional<std::string>*>(data) = info->default_sink_name;
  };
  if (!s.finish(pa_context_get_server_info(s.context(), on_info, &name))) return std::nullopt;
  return name;
}

float level_of(const pa_cvolume& v) {
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&v)) / PA_VOLUME_NORM);
}

pa_volume_t volume_of(float level) {
  constexpr double kMax = static_cast<double>(PA_VOLUME_MAX) / PA_VOLUME_NORM;
  const double clamped =
      std::isnan(level) ? 0.0 : std::clamp(static_cast<double>(level), 0.0, kMax);
  return static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
}

class PulseOutputVolume final : public OutputVolume {
 public:
  explicit PulseOutputVolume(std::chrono::milliseconds budget) : budget_(budget) {}

  std::optional<float> read_level(const std::string& device) override {
    Session s(budget_);
    if (!s.ready()) return std::nullopt;
    const auto v = sink_volume(s, device);
    if (!v) return std::nullopt;
    return level_of(*v);
  }

  bool set_level(const std::string& device, float level) override {
    Session s(budget_);
    if (!s.ready()) return false;
    auto v = sink_volume(s, device);
    if (!v) return false;
    pa_cvolume_scale(&*v, volume_of(level));
    int success = 0;
    auto on_done = [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; };
    return s.finish(pa_context_set_sink_volume_by_name(s.context(), device.c_str(), &*v, on_done,
                                                       &success)) &&
           success != 0;
  }

  std::optional<std::pair<std::string, float>> default_output_level() override {
    Session s(budget_);
    if (!s.ready()) return std::nullopt;
    auto sink = default_sink(s);
    if (!sink) return std::nullopt;
    const auto v = sink_volume(s, *sink);
    if (!v) return std::nullopt;
    return std::make_pair(std::move(*sink), level_of(*v));
  }

 private:
  std::chrono::milliseconds budget_;
};

}  // namespace

std::unique_ptr<OutputVolume> system_output_volume() {
  return std::make_unique<PulseOutputVolume>(kOutputVolumeTimeLimit);
}

}  // namespace palvorin::platform
