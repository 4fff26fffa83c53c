// Keeping the computer from going to sleep while a meeting records.
#pragma once

#include <memory>

namespace palvorin::platform {

// Held while the computer must stay awake; dropping it lets it sleep again.
class AwakeHold {
 public:
  virtual ~AwakeHold() = default;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // A hold, or null when the system offers no way to keep awake.
  virtual std::unique_ptr<AwakeHold> hold() = 0;
};

// A "sleep" inhibitor of the login manager, asked for on the system bus; no
// hold where the login manager does not answer.
std::shared_ptr<KeepAwake> logind_keep_awake();

}  // namespace palvorin::platform
