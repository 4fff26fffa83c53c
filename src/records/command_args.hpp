// The command bridge's answer to a page whose command argument cannot be read.
#pragma once

#include <string>
#include <string_view>

namespace palvorin::records {

// "invalid args `<argument>` for command `<command>`: <reader's error>"
inline std::string invalid_args_text(std::string_view argument, std::string_view command,
                                     std::string_view error) {
  std::string out = "invalid args `";
  out.append(argument).append("` for command `").append(command).append("`: ").append(error);
  return out;
}

}  // namespace palvorin::records
