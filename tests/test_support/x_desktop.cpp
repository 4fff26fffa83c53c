/*
 * Drives the clipboard through xclip processes and follows a child application through the lines
 * it prints. A copy counts as done only when a paste reads the same text back. PasteTarget starts
 * its child, learns the window id from its output and waits until the desktop reports that window
 * in front; if either wait fails, the constructor throws.
 */
#include "test_support/x_desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace palvorin::testing {

void xclip_copy(const std::string& text, const std::string& target) {
  // xclip's server outlives this call: it must not hold the test's output
  // open, or whoever reads it would wait for that server to end.
  const std::string command = "xclip -i -selection clipboard -t '" + target + "' >/dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("xclip");
  std::fwrite(text.data(), 1, text.size(), pipe);
  ::pclose(pipe);
  // xclip takes the clipboard in a child of its own after it has ended.
  if (!eventually([&] { return xclip_paste(target) == text; }))
    throw std::runtime_error("xclip did not take the clipboard");
}

std::string xclip_paste(const std::string& target) {
  // A clipboard owner that does not answer would hang xclip, so timeout ends it after 5 seconds;
  // the result is then whatever arrived, possibly nothing.
  const std::string command =
      "timeout 5 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("xclip");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::map<std::string, std::string> desktop_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"DISPLAY", "HOME", "PATH", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

PasteTarget::PasteTarget(const std::filesystem::path& program, std::vector<std::string> args,
                         platform::Desktop& desktop)
    : child_(program, args, desktop_env()) {
  const auto first = lines("window ");
  if (first.empty()) throw std::runtime_error("paste target did not start");
  // The rest of the line is the id in decimal: "window 4194305" gives 4194305.
  window_ = std::stoull(first.front());
  const bool in_front = eventually([&] {
    const auto front = desktop.foreground_window();
    return front && front->id == window_;
  });
  if (!in_front) throw std::runtime_error("paste target did not come to the front");
}

std::vector<std::string> PasteTarget::lines(const std::string& prefix, std::size_t count,
                                            std::chrono::milliseconds wait) const {
  std::vector<std::string> found;
  eventually(
      [&] {
        // Each try reads the child's whole output again, so lines found by the try before must go
        // or they would count twice.
        found.clear();
        std::istringstream in(child_.out());
        for (std::string line; std::getline(in, line);)
          if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
        return found.size() >= count;
      },
      wait);
  // After a timeout this holds fewer than `count` lines, perhaps none, which the constructor takes
  // as a failed start.
  return found;
}

}  // namespace palvorin::testing
