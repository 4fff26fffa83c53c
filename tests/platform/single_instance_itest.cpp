// The single-instance lock and hand-over on real files and sockets.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/single_instance.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Messages {
  std::mutex mu;
  std::vector<InstanceMessage> got;
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

std::unique_ptr<InstanceGuard> first(const fs::path& folder, Messages& messages) {
  auto claim = claim_instance(folder, {{"palvorin"}, "/"});
  EXPECT_TRUE(claim) << claim.error();
  auto guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*claim));
  guard->listen([&messages](InstanceMessage m) {
    std::lock_guard lock(messages.mu);
    messages.got.push_back(std::move(m));
  });
  return guard;
}

TEST(SingleInstance, LaterStartHandsItsArgumentsOver) {
  testing::TempDir dir;
  Messages messages;
  auto guard = first(dir.path(), messages);
  const InstanceMessage second{{"palvorin", "--x", "", "ü ber"}, "/home/a b"};
  auto claim = claim_instance(dir.path(), second);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.got[0], second);
}

TEST(SingleInstance, KilledHolderLeavesNothingThatBlocks) {
  testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = claim_instance(dir.path(), {{"palvorin"}, "/"});
    if (!claim || !std::holds_alternative<std::unique_ptr<InstanceGuard>>(*claim)) ::_exit(3);
    for (;;) ::pause();
  }
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "instance.sock"); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const auto begun = std::chrono::steady_clock::now();
  auto claim = claim_instance(dir.path(), {{"palvorin"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*claim));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

// Before the program runs again in its own process, it gives its place up:
// the next claim wins while the old guard still exists, and the old one
// hears nothing more.
TEST(SingleInstance, AReleasedPlaceGoesToTheNextClaim) {
  testing::TempDir dir;
  Messages messages;
  auto guard = first(dir.path(), messages);
  guard->release();
  EXPECT_FALSE(fs::exists(dir.path() / "instance.sock"));
  const auto begun = std::chrono::steady_clock::now();
  auto claim = claim_instance(dir.path(), {{"palvorin"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*claim));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  guard->release();  // a second release changes nothing
  EXPECT_TRUE(fs::exists(dir.path() / "instance.sock"));
  EXPECT_EQ(messages.size(), 0u);
}

TEST(SingleInstance, OversizedOrMalformedMessagesAreDropped) {
  testing::TempDir dir;
  Messages messages;
  auto guard = first(dir.path(), messages);
  auto send_raw = [&](const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() / "instance.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    const auto n = ::recv(fd, &ack, 1, 0);
    ::close(fd);
    return n == 1;
  };
  EXPECT_FALSE(send_raw(std::string(kMaxInstanceMessage + 1, 'a')));
  EXPECT_FALSE(send_raw("no terminator"));
  EXPECT_TRUE(send_raw(encode_instance_message({{"p"}, "/"})));
  EXPECT_EQ(messages.size(), 1u);
}

int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A client of the same user that sends a byte now and then and never ends
// its message delays no later start, and is dropped when its time is up.
TEST(SingleInstance, AStalledClientBlocksNoOtherStart) {
  testing::TempDir dir;
  Messages messages;
  auto guard = first(dir.path(), messages);
  const int stalled = connect_to(dir.path() / "instance.sock");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      (void)::send(stalled, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  for (int start = 0; start < 2; ++start) {
    const auto begun = std::chrono::steady_clock::now();
    auto claim = claim_instance(dir.path(), {{"palvorin", std::to_string(start)}, "/"});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << start;
  }
  EXPECT_EQ(messages.size(), 2u);
  // Past its time the stalled client is let go.
  char ack = 0;
  pollfd p{stalled, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(stalled, &ack, 1, 0), 0);
  stop = true;
  trickle.join();
  ::close(stalled);
}

TEST(SingleInstance, FolderMustBeThisUsersAlone) {
  testing::TempDir dir;
  const auto env = fixed_env({{"XDG_RUNTIME_DIR", dir.path().string()}});
  auto folder = instance_folder(env);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "palvorin");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(instance_folder(env));
}

// Without a runtime folder the shared temporary folder is used; when someone
// else took the name there first, the user's own cache folder is.
TEST(SingleInstance, ATakenTemporaryFolderFallsBackToThePrivateCache) {
  testing::TempDir dir;
  const auto env = fixed_env(
      {{"TMPDIR", (dir.path() / "tmp").string()}, {"HOME", (dir.path() / "home").string()}});
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "home");
  const fs::path shared = dir.path() / "tmp" / ("palvorin-" + std::to_string(::getuid()));
  auto folder = instance_folder(env);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, shared);

  fs::remove(shared);
  ::mkdir(shared.c_str(), 0777);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);  // another user's, as its owner made it
  }
  folder = instance_folder(env);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "home" / ".cache" / "palvorin");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Two starts agree on it, so the second still finds the first.
  EXPECT_EQ(instance_folder(env), folder);

  // A link in its place counts as taken as well.
  fs::remove(shared);
  fs::create_directory_symlink(dir.path() / "home", shared);
  EXPECT_EQ(instance_folder(env), folder);
}

}  // namespace
}  // namespace palvorin::platform
