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

#include "platform/linux/pulse_session.hpp"
#include "platform/output_volume.hpp"

namespace palvorin::platform {

namespace {

using Session = PulseSession;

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
