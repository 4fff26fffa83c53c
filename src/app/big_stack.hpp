#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace palvorin::app {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with an 8 MiB stack and waits for it. A thread
// that cannot be created is a broken contract ("unable to create thread with
// 8MiB stack"); `work` failing with an exception ends the process with 101
// after one line on standard error naming `what`.
void run_on_big_stack(const std::function<void()>& work, const std::string& what);

}  // namespace palvorin::app
