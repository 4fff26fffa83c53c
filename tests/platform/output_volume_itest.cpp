// The system's outputs against a sound server that never answers.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/output_volume.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A socket that takes connections and never says a word.
struct SilentServer {
  // Members are built in the order they are declared, so the folder exists before the path is made
  // from it, and it is removed last, after the destructor has closed the socket.
  testing::TempDir dir;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::string path = (dir.path() / "native").string();
  SilentServer() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied; the last stays zero from the initialisation, so the
    // path is terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes up to a backlog of connections without any accept, so a client connects
    // and then waits for an answer.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(SystemOutputVolume, EveryCallGivesUpOnAServerThatNeverAnswers) {
  SilentServer server;
  const char* before = ::getenv("PULSE_SERVER");
  // Copied, because the setenv below may invalidate what getenv returned.
  const std::string kept = before ? before : "";
  ::setenv("PULSE_SERVER", ("unix:" + server.path).c_str(), 1);
  auto out = system_output_volume();

  auto begun = Clock::now();
  EXPECT_FALSE(out->read_level("harness_out"));
  EXPECT_FALSE(out->set_level("harness_out", 0.5f));
  EXPECT_FALSE(out->default_output_level());
  const auto took = Clock::now() - begun;
  // Three calls must each use up their own limit, with 50 ms allowed for timer rounding.
  EXPECT_GE(took, 3 * kOutputVolumeTimeLimit - std::chrono::milliseconds(50));
  EXPECT_LT(took, 3 * kOutputVolumeTimeLimit + std::chrono::milliseconds(1500));

  // No server at all: each call fails at once.
  ::setenv("PULSE_SERVER", ("unix:" + server.path + "-none").c_str(), 1);
  begun = Clock::now();
  EXPECT_FALSE(out->read_level("harness_out"));
  EXPECT_LT(Clock::now() - begun, kOutputVolumeTimeLimit / 2);

  if (before)
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace palvorin::platform
