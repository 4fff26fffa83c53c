/*
 * Opens an elfutils session on the running process and lists its loaded modules in it. The caller
 * owns the result, which is empty if any step fails.
 */
#include "guards/own_modules.hpp"

#include <unistd.h>

namespace palvorin::guards {

OwnModules own_modules() {
  // Read by elfutils for the life of every session it opens.
  static char* debuginfo_path = nullptr;
  // Static because the session keeps a pointer to this table after the function returns.
  static const Dwfl_Callbacks callbacks = [] {
    Dwfl_Callbacks c{};
    c.find_elf = dwfl_linux_proc_find_elf;
    c.find_debuginfo = dwfl_standard_find_debuginfo;
    c.debuginfo_path = &debuginfo_path;
    return c;
  }();
  OwnModules modules(dwfl_begin(&callbacks));
  if (!modules) return modules;
  dwfl_report_begin(modules.get());
  if (dwfl_linux_proc_report(modules.get(), ::getpid()) != 0 ||
      dwfl_report_end(modules.get(), nullptr, nullptr) != 0)
    modules.reset();
  return modules;
}

}  // namespace palvorin::guards
