// A program that records from the default microphone and throws the sound
// away, until it is killed: with "--corked" its stream starts corked and
// stays so. Prints "ready" once the stream runs (or stands corked).
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct State {
  pa_threaded_mainloop* loop = nullptr;
};

// Runs on the loop's own thread and wakes main from its wait. The 0 means that the loop does not
// pause until main has handled the signal.
void signal_loop(void* ud) {
  pa_threaded_mainloop_signal(static_cast<State*>(ud)->loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool corked = argc > 1 && std::strcmp(argv[1], "--corked") == 0;
  State state;
  state.loop = pa_threaded_mainloop_new();
  if (!state.loop || pa_threaded_mainloop_start(state.loop) < 0) return 1;
  // From here on the loop thread shares the context and stream with main, so main holds the lock
  // while using them. Waiting releases it, which lets the callbacks run.
  pa_threaded_mainloop_lock(state.loop);
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(state.loop), "record helper");
  pa_context_set_state_callback(
      ctx, [](pa_context*, void* ud) { signal_loop(ud); }, &state);
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  // The state is read before each wait, so a change that has already happened is not waited for.
  for (;;) {
    const auto s = pa_context_get_state(ctx);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return 1;
    pa_threaded_mainloop_wait(state.loop);
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  pa_stream* stream = pa_stream_new(ctx, "record helper", &spec, nullptr);
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* ud) { signal_loop(ud); }, &state);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, size_t, void*) {
        const void* data = nullptr;
        size_t n = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
          // An empty buffer must not be dropped. A hole has a size but no data and is dropped like
          // sound.
          if (n == 0) break;
          pa_stream_drop(s);
        }
      },
      nullptr);
  const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
  if (pa_stream_connect_record(stream, nullptr, nullptr, flags) < 0) return 1;
  for (;;) {
    const auto s = pa_stream_get_state(stream);
    if (s == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(s)) return 1;
    pa_threaded_mainloop_wait(state.loop);
  }
  pa_threaded_mainloop_unlock(state.loop);
  std::puts("ready");
  // Into a pipe the output is buffered, and this process does not exit by itself to flush it.
  std::fflush(stdout);
  for (;;) pause();
}
