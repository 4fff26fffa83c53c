// Global shortcuts as passive key grabs on the root window of an X server.
//
// One connection and one thread own every grab: registrations are handed to
// that thread and answered when it has asked the server, and the same thread
// reads the key events and calls the handler.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/hotkeys.hpp"
#include "platform/linux/x11_keymap.hpp"

namespace palvorin::platform {

namespace {

constexpr unsigned kModifierBits =
    ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask | LockMask;
constexpr std::uint8_t kBadAccess = 10;
// How often the key of a held shortcut is looked at. Only a release the
// server never sent depends on it, which is rare and may end the hold a
// little late; each look is a round trip to the server for as long as a
// push-to-talk dictation runs.
constexpr std::chrono::milliseconds kHeldCheck{250};

HotkeyError failed(std::string detail) {
  return HotkeyError{HotkeyFailure::Failed, std::move(detail)};
}

class X11Hotkeys final : public Hotkeys {
 public:
  X11Hotkeys(Display* display, std::array<int, 2> wake)
      : display_(display), connection_(XGetXCBConnection(display)), wake_(wake) {
    root_ = DefaultRootWindow(display_);
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                            XkbGroupStateMask);
    } else {
      xkb_event_ = -1;
    }
    // The server then sends no release while a key is held; where it cannot,
    // a release followed at once by a press of the same key is a repeat.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    detectable_repeat_ = supported == True;
    load_keymap();
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Hotkeys() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XCloseDisplay(display_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::expected<void, HotkeyError> register_shortcut(const Shortcut& shortcut) override {
    return on_thread([&]() -> std::expected<void, HotkeyError> {
      for (const Grab& g : grabs_)
        if (g.shortcut == shortcut) return {};
      Grab grab{shortcut, 0, 0};
      if (auto made = grab_keys(grab); !made) return made;
      grabs_.push_back(std::move(grab));
      return {};
    });
  }

  std::expected<void, HotkeyError> unregister_shortcut(const Shortcut& shortcut) override {
    return on_thread([&]() -> std::expected<void, HotkeyError> {
      for (auto it = grabs_.begin(); it != grabs_.end(); ++it)
        if (it->shortcut == shortcut) {
          ungrab_keys(*it);
          grabs_.erase(it);
          return {};
        }
      return std::unexpected(failed("not registered"));
    });
  }

  void set_handler(ShortcutHandler handler) override {
    on_thread([&] {
      handler_ = std::move(handler);
      return 0;
    });
  }

 private:
  // One registered shortcut and the key and modifier bits it is grabbed with
  // (key 0 while the keyboard has no key for it).
  struct Grab {
    Shortcut shortcut;
    KeyCode key;
    unsigned modifiers;
  };

  // Runs `work` on the X thread and gives its result.
  template <class F, class R = std::invoke_result_t<F&>>
  R on_thread(F&& work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    // The X thread keeps the task alive until it has let go of it.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu_);
      requests_.emplace_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  void wake() {
    const char byte = 1;
    if (write(wake_[1], &byte, 1) < 0) {
      // The pipe is full: the thread is awake already.
    }
  }

  void run() {
    const int x_fd = ConnectionNumber(display_);
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      std::deque<std::function<void()>> requests;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        requests.swap(requests_);
      }
      for (auto& r : requests) r();
      XFlush(display_);
      if (!requests.empty()) continue;
      release_keys_up();
      if (XPending(display_) > 0) continue;
      // While a shortcut is held its key is watched: a release the server
      // never sent (another grab, a device reset) must not leave it held.
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int wait_ms = held_.empty() ? -1 : static_cast<int>(kHeldCheck.count());
      if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) fatal("poll of the X connection failed");
      if (fds[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] auto n = read(wake_[0], buf, sizeof buf);
      }
      if (xcb_connection_has_error(connection_)) {
        // The server is gone: answer the requests that still come, grab nothing.
        serve_without_server();
        return;
      }
    }
  }

  void serve_without_server() {
    while (true) {
      std::deque<std::function<void()>> requests;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        requests.swap(requests_);
        broken_ = true;
      }
      for (auto& r : requests) r();
      pollfd fd{wake_[0], POLLIN, 0};
      poll(&fd, 1, -1);
      char buf[64];
      [[maybe_unused]] auto n = read(wake_[0], buf, sizeof buf);
    }
  }

  void load_keymap() {
    keymap_ = x11::Keymap::load(display_);
    num_lock_ = keymap_ ? keymap_->modifier_mask({XK_Num_Lock}) : 0;
    const unsigned alt = keymap_ ? keymap_->modifier_mask({XK_Alt_L, XK_Alt_R}) : 0;
    const unsigned super = keymap_ ? keymap_->modifier_mask({XK_Super_L, XK_Super_R}) : 0;
    const unsigned meta = keymap_ ? keymap_->modifier_mask({XK_Meta_L, XK_Meta_R}) : 0;
    alt_ = alt ? alt : Mod1Mask;
    super_ = super ? super : Mod4Mask;
    meta_ = meta ? meta : alt_;
  }

  unsigned modifier_bits(const Shortcut& s) const {
    unsigned bits = 0;
    if (s.has(kShift)) bits |= ShiftMask;
    if (s.has(kControl)) bits |= ControlMask;
    if (s.has(kAlt)) bits |= alt_;
    if (s.has(kSuper)) bits |= super_;
    if (s.has(kMeta)) bits |= meta_;
    return bits;
  }

  // The modifier combinations a shortcut is grabbed with: Caps Lock and Num
  // Lock on or off must not matter.
  std::vector<unsigned> lock_variants(unsigned bits) const {
    std::vector<unsigned> out{bits, bits | LockMask};
    if (num_lock_ != 0 && (bits & num_lock_) == 0) {
      out.push_back(bits | num_lock_);
      out.push_back(bits | num_lock_ | LockMask);
    }
    return out;
  }

  std::expected<void, HotkeyError> grab_keys(Grab& grab) {
    if (broken_) return std::unexpected(failed("Die Verbindung zum X-Server ist abgebrochen."));
    grab.key = keymap_ ? keymap_->key_of_code(grab.shortcut.code) : 0;
    grab.modifiers = modifier_bits(grab.shortcut);
    if (grab.key == 0)
      return std::unexpected(failed("Die Tastatur hat keine Taste " + grab.shortcut.code + "."));
    std::vector<std::pair<unsigned, xcb_void_cookie_t>> sent;
    for (unsigned bits : lock_variants(grab.modifiers))
      sent.emplace_back(
          bits, xcb_grab_key_checked(connection_, 0, root_, static_cast<std::uint16_t>(bits),
                                     grab.key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> error;
    std::vector<unsigned> held;
    for (const auto& [bits, cookie] : sent) {
      if (xcb_generic_error_t* e = xcb_request_check(connection_, cookie)) {
        if (!error || e->error_code == kBadAccess) error = e->error_code;
        free(e);
      } else {
        held.push_back(bits);
      }
    }
    if (!error) return {};
    for (unsigned bits : held)
      xcb_ungrab_key(connection_, grab.key, root_, static_cast<std::uint16_t>(bits));
    xcb_flush(connection_);
    if (*error == kBadAccess)
      return std::unexpected(HotkeyError{HotkeyFailure::Taken, "another client grabs the key"});
    return std::unexpected(failed("X error " + std::to_string(*error) + " on the key grab"));
  }

  void ungrab_keys(const Grab& grab) {
    if (grab.key == 0 || broken_) return;
    for (unsigned bits : lock_variants(grab.modifiers))
      xcb_ungrab_key(connection_, grab.key, root_, static_cast<std::uint16_t>(bits));
    xcb_flush(connection_);
  }

  // After the mapping or the group changed a shortcut's key may be another
  // one: grab every shortcut again on its key of now.
  void renew_grabs() {
    for (const Grab& g : grabs_) ungrab_keys(g);
    load_keymap();
    for (Grab& g : grabs_)
      if (!grab_keys(g)) g.key = 0;  // nobody to tell; the key stays dead
  }

  // Reports a held shortcut whose key is up as released, as its release
  // event would have. Events that arrived before the answer are queued
  // first, so a release still on its way is not reported twice.
  void release_keys_up() {
    if (held_.empty()) return;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (auto it = held_.begin(); it != held_.end();) {
      if (keys[it->first / 8] & (1 << (it->first % 8))) {
        ++it;
        continue;
      }
      const Shortcut shortcut = std::move(it->second);
      it = held_.erase(it);
      deliver(shortcut, KeyState::Released);
    }
  }

  void handle(XEvent& event) {
    if (event.type == KeyPress) {
      const KeyCode key = static_cast<KeyCode>(event.xkey.keycode);
      if (!held_.empty() && !held_.contains(key)) release_keys_up();
      // While a key is held the server repeats its press: report it once.
      if (held_.contains(key)) return;
      const unsigned bits = event.xkey.state & kModifierBits & ~(LockMask | num_lock_);
      for (const Grab& g : grabs_)
        if (g.key == key && g.modifiers == bits) {
          held_.emplace(key, g.shortcut);
          deliver(g.shortcut, KeyState::Pressed);
          return;
        }
    } else if (event.type == KeyRelease) {
      const KeyCode key = static_cast<KeyCode>(event.xkey.keycode);
      if (!detectable_repeat_ && is_repeat(event)) return;
      // The release belongs to the held shortcut whatever modifiers are still
      // down: users let go of Control or Alt before the key.
      const auto it = held_.find(key);
      if (it == held_.end()) return;
      const Shortcut shortcut = std::move(it->second);
      held_.erase(it);
      deliver(shortcut, KeyState::Released);
    } else if (event.type == MappingNotify) {
      if (event.xmapping.request != MappingPointer) {
        XRefreshKeyboardMapping(&event.xmapping);
        renew_grabs();
      }
    } else if (event.type == xkb_event_) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify ||
          (xkb.any.xkb_type == XkbStateNotify && (xkb.state.changed & XkbGroupStateMask)))
        renew_grabs();
    }
  }

  // A release that the server sends with a press of the same key at the
  // same time is a repeat of a held key; the press is dropped with it.
  bool is_repeat(const XEvent& release) {
    if (XEventsQueued(display_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display_, &next);
    if (next.type != KeyPress || next.xkey.keycode != release.xkey.keycode ||
        next.xkey.time != release.xkey.time)
      return false;
    XNextEvent(display_, &next);
    return true;
  }

  void deliver(const Shortcut& shortcut, KeyState state) {
    if (handler_) handler_(shortcut, state);
  }

  Display* display_;
  xcb_connection_t* connection_;
  std::array<int, 2> wake_;
  Window root_ = 0;
  int xkb_event_ = -1;
  bool detectable_repeat_ = false;

  std::mutex mu_;
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;

  // Owned by the X thread (and by the constructor before it starts).
  bool broken_ = false;
  std::unique_ptr<x11::Keymap> keymap_;
  unsigned num_lock_ = 0, alt_ = Mod1Mask, super_ = Mod4Mask, meta_ = Mod1Mask;
  std::vector<Grab> grabs_;
  std::map<KeyCode, Shortcut> held_;
  ShortcutHandler handler_;
  std::thread thread_;
};

// A session without an X server: nothing can be grabbed.
class NoHotkeys final : public Hotkeys {
 public:
  explicit NoHotkeys(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, HotkeyError> register_shortcut(const Shortcut&) override {
    return std::unexpected(failed(reason_));
  }
  std::expected<void, HotkeyError> unregister_shortcut(const Shortcut&) override {
    return std::unexpected(failed(reason_));
  }
  void set_handler(ShortcutHandler) override {}

 private:
  std::string reason_;
};

}  // namespace

std::expected<std::unique_ptr<Hotkeys>, std::string> open_x11_hotkeys(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr)
    return std::unexpected(
        std::string("Keine Verbindung zum X-Server: Tastenkürzel gehen nur in einer X11-Sitzung."));
  std::array<int, 2> wake{};
  if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) fatal("no pipe for the shortcut thread");
  return std::make_unique<X11Hotkeys>(display, wake);
}

std::unique_ptr<Hotkeys> open_desktop_hotkeys() {
  auto hotkeys = open_x11_hotkeys(nullptr);
  if (hotkeys) return std::move(*hotkeys);
  return std::make_unique<NoHotkeys>(std::move(hotkeys.error()));
}

}  // namespace palvorin::platform
