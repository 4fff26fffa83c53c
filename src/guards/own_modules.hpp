// The modules loaded into this process as elfutils reads them (their files,
// symbol, line and unwind tables): what names the frames of a report and
// walks a sampled stack.
#pragma once

#include <elfutils/libdwfl.h>

#include <memory>

namespace palvorin::guards {

struct CloseModules {
  void operator()(Dwfl* modules) const { dwfl_end(modules); }
};
using OwnModules = std::unique_ptr<Dwfl, CloseModules>;

// None when the process's modules cannot be listed.
OwnModules own_modules();

}  // namespace palvorin::guards
