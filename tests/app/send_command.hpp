// Sends one command to the program's bodies as the main window's page does,
// and waits up to five seconds for its answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/commands.hpp"

namespace palvorin::app {

inline shell::Outcome send_command(shell::CommandBodies& bodies, asio::any_io_executor tasks,
                                   const std::string& name,
                                   nlohmann::json args = nlohmann::json::object()) {
  std::promise<shell::Outcome> answer;
  auto got = answer.get_future();
  shell::CommandRequest req{name, std::move(args), "main", shell::Reply([&](shell::Outcome o) {
                              answer.set_value(std::move(o));
                            })};
  EXPECT_TRUE(dispatch_command(req, bodies, std::move(tasks))) << name;
  if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return std::unexpected("no answer");
  return got.get();
}

}  // namespace palvorin::app
