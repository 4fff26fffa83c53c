// Readable failure output for the device layer's values.
#pragma once

#include <ostream>

#include "sonvek/traits.hpp"

namespace palvorin::sonvek {

// GoogleTest finds these functions through the namespace of the argument, so they must stay in the
// namespace of the types.
inline void PrintTo(const AudioError& e, std::ostream* os) {
  // Indexed by the enumerator's value: the names must keep the order of the kinds, and a new kind
  // needs an entry.
  static constexpr const char* kKinds[] = {"DeviceNotAvailable", "NotSupported", "Backend"};
  *os << kKinds[static_cast<int>(e.kind)] << " \"" << e.text << "\"";
}

inline void PrintTo(const DeviceFormat& f, std::ostream* os) {
  *os << f.channels << " ch " << f.sample_rate << " Hz frames " << f.buffer_min << "-"
      << f.buffer_max << " format " << static_cast<int>(f.sample_format);
}

inline void PrintTo(const StreamInstant& i, std::ostream* os) {
  *os << i.secs << "s " << i.nanos << "ns";
}

}  // namespace palvorin::sonvek
