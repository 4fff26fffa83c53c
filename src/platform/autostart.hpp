// Starting the program when the user logs in.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/env.hpp"

namespace palvorin::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// The XDG autostart entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart) that starts `program`.
std::unique_ptr<Autostart> xdg_autostart(const Env& env, std::string name, std::filesystem::path program);

}  // namespace palvorin::platform
