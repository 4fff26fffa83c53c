// Per-thread set-up of the session runtime and the one rule that turns its
// result codes into the layer's errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_session.hpp"
#include "sonvek/traits.hpp"

namespace palvorin::sonvek::wasapi {

namespace as = platform::audio_session;

// Initialises the session runtime on the calling thread once; a thread that
// already lives in another apartment goes on in it. Any other failure is a
// broken contract. When the thread ends, a successful initialisation is
// undone.
void com_initialize_thread(const std::shared_ptr<as::AudioSystem>& system);

// The platform's message for the code, " (0x" and the code in eight
// upper-case hexadecimal digits ")"; the hexadecimal code alone when the
// platform has no message.
std::string system_error_text(as::HResult code);

// kDeviceInvalidated gives DeviceNotAvailable; any other code Backend with
// the prefix and the system error text.
AudioError stream_error_from_hresult(std::string_view prefix, as::HResult code);

// The operating-system form: the platform's message, " (os error ", the code
// as a signed decimal number, ")".
std::string backend_error_text(as::HResult code);

}  // namespace palvorin::sonvek::wasapi
