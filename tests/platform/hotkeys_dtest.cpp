// Global shortcuts on the harness's X server, driven by xdotool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.hpp"

namespace palvorin::platform {
namespace {

using namespace std::chrono_literals;

// A failing command is recorded, but ASSERT_EQ leaves only this helper, so the calling test runs
// on.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The events a facility delivered, as "press <text>" and "release <text>".
class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](const Shortcut& s, KeyState state) {
      std::lock_guard lock(mu_);
      events_.push_back((state == KeyState::Pressed ? "press " : "release ") + shortcut_text(s));
      cv_.notify_all();
    };
  }
  // The events once `n` arrived (or after the limit), then a moment more so
  // that a surplus shows.
  std::vector<std::string> after(std::size_t n, std::chrono::milliseconds settle = 300ms) {
    // `n` counts from the recorder's start, as events_ is never cleared: a test that has seen two
    // events asks for four after the next tap. When the limit passes, the shorter list comes back
    // and the caller's comparison fails.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    // The handler needs the lock to append an event, so holding it through the sleep would keep
    // out the very surplus the pause is there to show.
    lock.unlock();
    std::this_thread::sleep_for(settle);
    lock.lock();
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A relay between one X client and the harness's server that can hold back
// key releases: the key goes up on the server and its client never hears
// of it, as when another grab or a device reset takes the release.
class ReleaseSwallowingRelay {
 public:
  ReleaseSwallowingRelay() {
    const std::string real = std::getenv("DISPLAY");
    // Takes the display number out of DISPLAY, relying on the colon coming first. In ":99.0" the
    // point is at 3, so two characters from 1 give "99"; ":99" has no point and the huge count
    // runs to the end.
    server_path_ = "/tmp/.X11-unix/X" + real.substr(real.find(':') + 1, real.find('.') - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The process id picks a start from 600 to 899, so that test processes running together seldom
    // try the same number. If no bind succeeds below 1000, display_ stays empty, which the test
    // checks before it connects.
    for (int n = 600 + ::getpid() % 300; n < 1000 && display_.empty(); ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      sockaddr_un addr = unix_address(path);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      path_ = path;
      display_ = ":" + std::to_string(n);
    }
    ::listen(listener_, 4);
    thread_ = std::thread([this] { run(); });
  }
  ~ReleaseSwallowingRelay() {
    // The thread has to end before its listener is closed. run() waits in poll for at most 50 ms
    // at a time and then sees the flag, so the join is short.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& display() const { return display_; }
  void swallow_releases(bool on) { swallowing_ = on; }

 private:
  // One client: its socket, the server's, and what came from the server
  // but does not yet make a whole message.
  struct Pair {
    int client, server;
    std::string pending;
    bool set_up = false;
  };

  static sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  // Reads a little-endian number from its highest byte down: the bytes 02 01 give 0x0102. Without
  // the cast a byte from 0x80 up could be sign-extended over the upper bits.
  static std::uint32_t word(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  // send() may take only a part, so the loop goes on with the rest; after an error the rest is
  // dropped. MSG_NOSIGNAL makes a closed peer an error here, where SIGPIPE would end the test
  // process.
  static void send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
  }

  // Passes the server's whole messages on (this machine's clients speak
  // little-endian): the set-up reply, then 32-byte events and errors and
  // replies with their length; key releases stay back while swallowing.
  void forward_from_server(Pair& p) {
    while (true) {
      std::size_t size = 0;
      if (!p.set_up) {
        if (p.pending.size() < 8) return;
        // Bytes 6 and 7 give the length of what follows the first 8 bytes, in units of 4: a value
        // of 10 makes 48 bytes in all.
        size = 8 + 4 * word(p.pending, 6, 2);
      } else {
        if (p.pending.size() < 32) return;
        const int type = p.pending[0] & 0x7f;
        // Replies (1) and generic events (35) may go on past 32 bytes, by a count of 4-byte units
        // at byte 4: a count of 2 makes 40. A wrong size would put every later message out of
        // step.
        size = 32 + (type == 1 || type == 35 ? 4 * word(p.pending, 4, 4) : 0);
      }
      if (p.pending.size() < size) return;
      // Type 3 is a key release, but the set-up reply begins with a status byte instead of a type,
      // so it is exempt.
      const bool release = p.set_up && (p.pending[0] & 0x7f) == 3;
      if (!(release && swallowing_)) send_all(p.client, p.pending.data(), size);
      // A held-back release is erased like a forwarded one, so it does not turn up once swallowing
      // ends.
      p.pending.erase(0, size);
      p.set_up = true;
    }
  }

  // Runs on thread_ and keeps the pairs to itself, so they need no lock. Client bytes go to the
  // server as they come; only the other direction is cut into messages, because releases travel
  // that way.
  void run() {
    std::vector<Pair> pairs;
    char buf[65536];
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = unix_address(server_path_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
          pairs.push_back({client, server, {}, false});
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n > 0) send_all(p.server, buf, static_cast<std::size_t>(n));
        }
        if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
          if (n > 0) {
            p.pending.append(buf, static_cast<std::size_t>(n));
            forward_from_server(p);
          }
        }
      }
    }
    for (const auto& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  std::string server_path_, path_, display_;
  int listener_ = -1;
  std::atomic<bool> stopping_ = false, swallowing_ = false;
  std::thread thread_;
};

// A skip or a failed assertion in SetUp keeps the test body from running, so the tests use
// `hotkeys` without checking it.
class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
    auto opened = open_x11_hotkeys(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    hotkeys = std::move(*opened);
    hotkeys->set_handler(recorder.handler());
  }

  Shortcut parse(const char* text) { return *parse_shortcut(text); }

  std::unique_ptr<Hotkeys> hotkeys;
  Recorder recorder;
};

// X counts Num Lock and Caps Lock among the modifiers that a key grab has to match exactly, so a
// grab for Control+Alt alone would stay silent while a lock is on.
TEST_F(X11HotkeysTest, ATapGivesOnePressAndOneReleaseWhateverTheLocks) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  const struct {
    const char* locks;  // keys toggled before the tap and again after it
  } cases[] = {{""}, {"Num_Lock"}, {"Caps_Lock"}, {"Num_Lock Caps_Lock"}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    if (*c.locks) run(std::string("xdotool key ") + c.locks);
    run("xdotool key ctrl+alt+space");
    if (*c.locks) run(std::string("xdotool key ") + c.locks);
    // The list grows over the cases: after the third tap 6 events are due and the newest pair is
    // at 4 and 5. The size is asserted before those indices are used.
    expected += 2;
    const auto events = recorder.after(expected);
    ASSERT_EQ(events.size(), expected) << "locks: " << c.locks;
    EXPECT_EQ(events[expected - 2], "press control+alt+Space") << c.locks;
    EXPECT_EQ(events[expected - 1], "release control+alt+Space") << c.locks;
  }
}

TEST_F(X11HotkeysTest, AHeldKeyIsOnePressAndOneReleaseAcrossTheRepeats) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  // Repeats start after 200 ms and come 30 a second, so a hold of 1.5 s gives up to about 39 of
  // them, and none may show as another press.
  run("xset r on r rate 200 30");
  run("xdotool keydown ctrl+alt+space sleep 1.5 keyup space keyup alt keyup ctrl");
  EXPECT_EQ(recorder.after(2, 500ms),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space"}));
}

TEST_F(X11HotkeysTest, LettingGoOfTheModifiersFirstStillEndsTheHold) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  // The key is still down when both modifiers are up. A hold ends with its key, so a release that
  // came now would show in the settling time of after(1).
  run("xdotool keydown ctrl+alt+space sleep 0.2 keyup ctrl sleep 0.1 keyup alt");
  EXPECT_EQ(recorder.after(1), (std::vector<std::string>{"press control+alt+Space"}));
  run("xdotool keyup space");
  EXPECT_EQ(recorder.after(2),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space"}));
}

TEST_F(X11HotkeysTest, OtherModifiersAndUnregisteredShortcutsAreNotReported) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+Space")));
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Escape")));
  run("xdotool key ctrl+space alt+space ctrl+alt+shift+space");
  ASSERT_TRUE(hotkeys->unregister_shortcut(parse("Control+Alt+Space")));
  // Escape comes last as a marker: an event from any of the earlier keys would stand before its
  // pair and break the comparison.
  run("xdotool key ctrl+alt+space Escape");
  EXPECT_EQ(recorder.after(2), (std::vector<std::string>{"press Escape", "release Escape"}));
  EXPECT_EQ(hotkeys->unregister_shortcut(parse("Control+Alt+Space")).error().kind,
            HotkeyFailure::Failed);
}

TEST_F(X11HotkeysTest, AKeyAnotherClientHoldsIsTakenAndFreeOnceItLetsGo) {
  auto other = open_x11_hotkeys(nullptr);
  ASSERT_TRUE(other) << other.error();
  const Shortcut shortcut = parse("Control+Alt+KeyK");
  ASSERT_TRUE((*other)->register_shortcut(shortcut));

  auto refused = hotkeys->register_shortcut(shortcut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HotkeyFailure::Taken);
  // The refused grab left nothing behind: the holder still gets the key.
  Recorder holder;
  (*other)->set_handler(holder.handler());
  run("xdotool key ctrl+alt+k");
  EXPECT_EQ(holder.after(2).size(), 2u);

  // The two connections have no order between them, so the registration below succeeds only if the
  // server has dropped the grab by the time this call returns.
  ASSERT_TRUE((*other)->unregister_shortcut(shortcut));
  EXPECT_TRUE(hotkeys->register_shortcut(shortcut));
  run("xdotool key ctrl+alt+k");
  EXPECT_EQ(recorder.after(2).size(), 2u);
}

TEST_F(X11HotkeysTest, RefusalsOtherThanTakenAreToldApart) {
  EXPECT_EQ(parse_shortcut("Control+Alt+Leertaste").error().kind, HotkeyFailure::DoesNotParse);
  // Built by hand to get past the parser, so the refusal comes from the registration itself.
  const auto no_key = hotkeys->register_shortcut(Shortcut{kControl, "NoSuchKey"});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, HotkeyFailure::Failed);
}

TEST_F(X11HotkeysTest, GrabsFollowTheLayoutWhenItChanges) {
  ASSERT_TRUE(hotkeys->register_shortcut(parse("Control+Alt+KeyZ")));
  // The letter moves to another key, so a grab left on the old one would miss the tap below.
  run("setxkbmap de");
  // xdotool presses the key that types "z" now: the one in the Y position.
  run("xdotool key ctrl+alt+z");
  const auto events = recorder.after(2);
  // The layout belongs to the server and would carry over into later tests, so it is put back
  // before the comparison.
  run("setxkbmap us");
  EXPECT_EQ(events,
            (std::vector<std::string>{"press control+alt+KeyZ", "release control+alt+KeyZ"}));
}

TEST_F(X11HotkeysTest, AReleaseThatNeverArrivesEndsTheHoldOnceTheKeyIsUp) {
  // Declared before the client and so destroyed after it, as the client's connection runs through
  // the relay.
  ReleaseSwallowingRelay relay;
  ASSERT_FALSE(relay.display().empty());
  auto opened = open_x11_hotkeys(relay.display().c_str());
  ASSERT_TRUE(opened) << opened.error();
  Recorder events;
  (*opened)->set_handler(events.handler());
  ASSERT_TRUE((*opened)->register_shortcut(parse("Control+Alt+Space")));

  relay.swallow_releases(true);
  run("xdotool keydown ctrl+alt+space");
  EXPECT_EQ(events.after(1), std::vector<std::string>{"press control+alt+Space"});
  // The server knows that the key is up but the client gets no event for it, so the release
  // expected next can come only from the facility finding out for itself.
  run("xdotool keyup space keyup alt keyup ctrl");
  EXPECT_EQ(events.after(2, 0ms),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space"}));
  // The next press is a press again, not taken for the held key's repeat.
  relay.swallow_releases(false);
  run("xdotool key ctrl+alt+space");
  EXPECT_EQ(events.after(4),
            (std::vector<std::string>{"press control+alt+Space", "release control+alt+Space",
                                      "press control+alt+Space", "release control+alt+Space"}));
}

}  // namespace
}  // namespace palvorin::platform
