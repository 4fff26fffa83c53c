// The microphone's users on a PulseAudio server (or PipeWire's server for
// PulseAudio clients): the sources and the recording streams asked for
// together.
//
// A stream counts when a client owns it (a server module's own stream is no
// program), it records from a source that is not the monitor of an output
// (recording the computer's own sound is not a call), it is not corked, and
// its process is not this one.
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/pulse_session.hpp"
#include "platform/mic_usage.hpp"

namespace palvorin::platform {

namespace {

// The sandbox's application id, which the server sets, not the client.
constexpr const char* kFlatpakAppId = "pipewire.access.portal.app_id";

struct Listing {
  std::string own_pid;
  std::set<std::uint32_t> real_sources;
  std::vector<std::pair<std::uint32_t, MicStream>> streams;  // by source
};

std::string prop(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? std::string(value) : std::string();
}

std::string own_pid() {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(getpid()));
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The listing over `session`; none when it failed or ran out of time.
std::optional<std::vector<MicStream>> list_over(PulseSession& session) {
  Listing listing{own_pid(), {}, {}};
  pa_operation* sources = pa_context_get_source_info_list(
      session.context(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
          static_cast<Listing*>(ud)->real_sources.insert(i->index);
      },
      &listing);
  pa_operation* outputs = pa_context_get_source_output_info_list(
      session.context(),
      [](pa_context*, const pa_source_output_info* i, int eol, void* ud) {
        auto& l = *static_cast<Listing*>(ud);
        if (eol != 0 || !i || i->client == PA_INVALID_INDEX || i->corked != 0) return;
        if (!l.own_pid.empty() && prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) == l.own_pid)
          return;
        l.streams.push_back({i->source,
                             {prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                              prop(i->proplist, kFlatpakAppId)}});
      },
      &listing);
  if (!session.finish_all({sources, outputs})) return std::nullopt;

  std::vector<MicStream> out;
  for (auto& [source, stream] : listing.streams)
    if (listing.real_sources.contains(source)) out.push_back(std::move(stream));
  return out;
}

}  // namespace

// A kept connection that hears of every change to the sources and the
// recording streams. The server's events wait in the connection until the
// next listing takes them, so between listings nothing runs; a listing with
// no event since the last one answers from that one, without a round trip.
// Only a subscription the server accepted lets a listing be kept: without
// one no event ever comes, and every listing asks again.
struct MicListing::Connection : PulseSession {
  Connection(std::chrono::milliseconds budget, std::uint32_t events_asked) : PulseSession(budget) {
    if (!ready()) return;
    pa_context_set_subscribe_callback(
        context(),
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
          auto& connection = *static_cast<Connection*>(self);
          ++connection.events;
          connection.last.reset();
        },
        this);
    bool accepted = false;
    const bool answered = finish(pa_context_subscribe(
        context(), static_cast<pa_subscription_mask_t>(events_asked),
        [](pa_context*, int success, void* accepted) {
          *static_cast<bool*>(accepted) = success != 0;
        },
        &accepted));
    heard = answered && accepted;
  }

  // None when the connection broke.
  std::optional<std::vector<MicStream>> list() {
    if (!take_waiting()) return std::nullopt;
    if (last) return last;
    const std::uint64_t before = events;
    auto found = list_over(*this);
    // An event during the listing leaves it unkept: the next one asks again.
    if (found && heard && events == before) last = found;
    return found;
  }

  bool heard = false;  // whether the server tells of changes
  std::uint64_t events = 0;
  std::optional<std::vector<MicStream>> last;  // since the last event
};

MicListing::MicListing()
    : MicListing(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT) {}
MicListing::MicListing(std::uint32_t events_asked) : events_asked_(events_asked) {}
MicListing::~MicListing() = default;

std::vector<MicStream> MicListing::streams(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (session_) {
    session_->renew(limit);
    if (auto found = session_->list()) return std::move(*found);
    session_.reset();
  }
  // A kept connection that broke (the server restarted) gets one new try in
  // the time that is left; one that ran out of time has none left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return {};
  auto session = std::make_unique<Connection>(left, events_asked_);
  if (!session->ready()) return {};
  auto found = session->list();
  if (!found) return {};
  session_ = std::move(session);
  return std::move(*found);
}

std::vector<MicStream> streams_using_mic(std::chrono::milliseconds limit) {
  return MicListing().streams(limit);
}

}  // namespace palvorin::platform
