// The login manager blocks sleep for as long as the inhibitor's descriptor,
// which it hands out, stays open.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/keep_awake.hpp"

namespace palvorin::platform {

namespace {

// Owns the descriptor and closes it exactly once, which ends the inhibition; copying is deleted
// because two owners would close the same number twice.
class InhibitorHold final : public AwakeHold {
 public:
  explicit InhibitorHold(int fd) : fd_(fd) {}
  ~InhibitorHold() override { ::close(fd_); }
  InhibitorHold(const InhibitorHold&) = delete;
  InhibitorHold& operator=(const InhibitorHold&) = delete;

 private:
  int fd_;
};

class LogindKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<AwakeHold> hold() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    GUnixFDList* fds = nullptr;
    // Blocks the calling thread for up to 2000 ms. The floating argument variant is consumed by
    // the call, so it needs no unref here.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep", "palvorin", "Eine Aufnahme läuft", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The reply's "h" value is an index into the descriptor list, not a descriptor. The getter
    // returns a duplicate that the caller owns, so it stays open after the list, which closes its
    // own copies, is released.
    int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) return nullptr;
    return std::make_unique<InhibitorHold>(fd);
  }
};

}  // namespace

std::shared_ptr<KeepAwake> logind_keep_awake() {
  return std::make_shared<LogindKeepAwake>();
}

}  // namespace palvorin::platform
