/*
 * Sets up the session runtime per thread and turns its result codes into text and AudioError
 * values. A thread-local list remembers which systems this thread has set up and whether that has
 * to be undone, so com_initialize_thread can be called again and again at little cost. Error texts
 * show the code in one of two forms, hexadecimal or signed decimal.
 */
#include "sonvek/host/wasapi/com.hpp"

#include <cstdio>
#include <vector>

#include "platform/fatal.hpp"

namespace palvorin::sonvek::wasapi {

namespace {

// The runtime set-ups the calling thread made, undone when it ends. Keyed by
// system so that each runtime (a test may hold several) is set up once.
class ThreadSetups {
 public:
  ThreadSetups() = default;
  ThreadSetups(const ThreadSetups&) = delete;
  ThreadSetups& operator=(const ThreadSetups&) = delete;
  ~ThreadSetups() {
    // The stored shared pointer keeps each system alive until its undo call here, at thread end.
    for (auto& s : setups_) {
      if (s.undo) s.system->uninitialize_thread();
    }
  }
  bool contains(const as::AudioSystem* system) const {
    for (const auto& s : setups_) {
      if (s.system.get() == system) return true;
    }
    return false;
  }
  void add(std::shared_ptr<as::AudioSystem> system, bool undo) {
    setups_.push_back({std::move(system), undo});
  }

 private:
  struct Setup {
    std::shared_ptr<as::AudioSystem> system;
    bool undo;
  };
  std::vector<Setup> setups_;
};

thread_local ThreadSetups thread_setups;

}  // namespace

void com_initialize_thread(const std::shared_ptr<as::AudioSystem>& system) {
  if (thread_setups.contains(system.get())) return;
  as::HResult hr = system->initialize_thread();
  // Must come before the failure test, which would end the program; recorded without undo because
  // this call did not set up the apartment the thread lives in.
  if (hr == as::kChangedMode) {
    thread_setups.add(system, false);
    return;
  }
  if (as::failed(hr)) platform::fatal("Failed to initialize COM: " + backend_error_text(hr));
  thread_setups.add(system, true);
}

std::string system_error_text(as::HResult code) {
  char hex[16];
  // The cast to unsigned makes a negative code print as eight digits: -2147467259 gives
  // 0x80004005. With the prefix and the ending zero that takes 11 of the 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  auto message = as::result_message(code);
  if (!message) return hex;
  return *message + " (" + hex + ")";
}

AudioError stream_error_from_hresult(std::string_view prefix, as::HResult code) {
  if (code == as::kDeviceInvalidated) return {AudioErrorKind::DeviceNotAvailable, {}};
  return {AudioErrorKind::Backend, std::string(prefix) + system_error_text(code)};
}

std::string backend_error_text(as::HResult code) {
  return as::result_message(code).value_or("Unknown error") + " (os error " + std::to_string(code) +
         ")";
}

}  // namespace palvorin::sonvek::wasapi
