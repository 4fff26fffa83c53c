// What the recording control keeps of a running capture and shares with it.
#pragma once

#include <atomic>
#include <memory>

namespace palvorin::audio {

struct CaptureHandle {
  // Set and cleared by the recording control while the capture pauses.
  std::shared_ptr<std::atomic<bool>> paused_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace palvorin::audio
