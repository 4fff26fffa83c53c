// Readable failures: reports and frames print as their JSON form.
#pragma once

#include <ostream>

#include "guards/report.hpp"

namespace palvorin::guards {

inline void PrintTo(const Frame& f, std::ostream* os) {
  *os << records::to_json(f);
}
inline void PrintTo(const Report& r, std::ostream* os) {
  *os << write_report_json(r);
}

}  // namespace palvorin::guards
