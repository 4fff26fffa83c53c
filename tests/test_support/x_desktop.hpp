// Helpers of the desktop tests: the clipboard through xclip, and the paste
// target application (tests/test_support/paste_target) as a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "test_support/process.hpp"

namespace palvorin::testing {

// Puts the text on the clipboard as `target` (xclip keeps serving it in the
// background) and waits until it is there.
void xclip_copy(const std::string& text, const std::string& target = "UTF8_STRING");
// The clipboard's text as xclip reads it in the given target.
std::string xclip_paste(const std::string& target = "UTF8_STRING");

// The paste target, started and in front.
class PasteTarget {
 public:
  PasteTarget(const std::filesystem::path& program, std::vector<std::string> args,
              platform::Desktop& desktop);
  std::uint64_t window() const { return window_; }
  int pid() const { return child_.pid(); }
  // Its output lines that begin with `prefix` (without it), once at least
  // `count` arrived or after `wait`.
  std::vector<std::string> lines(const std::string& prefix, std::size_t count = 1,
                                 std::chrono::milliseconds wait = std::chrono::seconds(3)) const;

 private:
  ChildProcess child_;
  std::uint64_t window_ = 0;
};

// The environment of a child on this desktop.
std::map<std::string, std::string> desktop_env();

}  // namespace palvorin::testing
