// The keep-awake against a login manager of the test's own on a private bus,
// and without any login manager.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/keep_awake.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

// POSIX leaves this declaration to the program; environment() walks the array up to its null end.
extern char** environ;

namespace palvorin::platform {
namespace {

using namespace std::chrono_literals;

// Answers Inhibit with one end of a pipe and keeps the other, so the test
// sees when the caller closes its end.
class FakeLoginManager {
 public:
  // Opens a connection of its own instead of GIO's shared one, so the fake is a separate client on
  // the bus. If that fails, bus_ stays null, the constructor stops early and the destructor has
  // nothing to release.
  explicit FakeLoginManager(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error != nullptr ? error->message : "");
    if (bus_ == nullptr) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{&FakeLoginManager::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a caller that finds the name also
    // finds Inhibit. The call is synchronous, so the bus has answered before the constructor
    // returns.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~FakeLoginManager() {
    if (bus_ != nullptr) g_object_unref(bus_);
    if (kept_ >= 0) ::close(kept_);
  }
  std::string what() {
    std::lock_guard lock(mu_);
    return what_;
  }
  // Whether the caller's end is still open.
  bool held() {
    std::lock_guard lock(mu_);
    if (kept_ < 0) return false;
    // Nothing is written to the pipe, so poll returns 0 while a write end is open. Once the last
    // one closes, it reports POLLHUP, which needs no asking for, and returns 1.
    pollfd p{kept_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLoginManager*>(self_ptr);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
      // Both fields are set before the reply goes out, so the test finds them filled once hold()
      // has returned. The lock is needed because this runs on the thread that drives the main
      // context.
      std::lock_guard lock(self->mu_);
      self->what_ = std::string(what) + " " + mode;
      self->kept_ = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the descriptor
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            list);
    // Drops the fake's hold on the write end. The caller received a duplicate, and held() can turn
    // false only when no other copy stays open.
    g_object_unref(list);
  }

  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::string what_;
  int kept_ = -1;
};

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives "b=c" for A.
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Each test runs in a process of its own, so each sets the system bus it
// finds before anything asks for it.
TEST(KeepAwake, HoldsTheLoginManagersSleepInhibitorUntilDropped) {
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  testing::ChildProcess daemon("/usr/bin/dbus-daemon",
                               {"--session", "--nofork", "--address=" + address}, environment());
  // The socket file shows that the daemon has bound its address; connecting earlier would fail.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / "bus"); }));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  FakeLoginManager manager(address);
  GMainContext* context = g_main_context_default();
  std::atomic<bool> done{false};
  // GDBus delivers calls in the main context that was the thread's default at registration, here
  // the global one. The test's own thread is busy in hold(), so another thread has to run that
  // context for Inhibit to be answered.
  std::thread loop([&] {
    while (!done) g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(1ms);
  });

  auto hold = logind_keep_awake()->hold();
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(manager.what(), "sleep block");
  EXPECT_TRUE(manager.held());
  hold.reset();
  // Waits instead of checking once, as the fake's own copy of the descriptor may be closed a
  // little later on another thread.
  EXPECT_TRUE(testing::eventually([&] { return !manager.held(); }, 2s));
  done = true;
  // Joined before `manager` goes out of scope, so no call can reach a destroyed fake.
  loop.join();
}

TEST(KeepAwake, WithoutALoginManagerThereIsNoHold) {
  testing::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  // Nothing listens at that path, so the answer has to be a null hold, and soon: the time limit
  // catches an attempt that waits out a long timeout.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(logind_keep_awake()->hold(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace palvorin::platform
