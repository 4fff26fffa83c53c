// The desktop on X11: the clipboard on its own thread, key chords and the
// window in front on a second connection used under a lock.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/desktop.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_input.hpp"

namespace palvorin::platform {

namespace {

// How long a chord waits for the user to let go of the keys still held.
constexpr std::chrono::milliseconds kReleaseLimit{1000};

// Which of the two containers is filled depends on the property's format: 8-bit data goes to
// `bytes`, 32-bit data to `items`. Format 16 fills neither, so callers check for emptiness before
// they index.
struct WindowProperty {
  Atom type = None;
  std::string bytes;
  std::vector<unsigned long> items;
};

// Gives nullopt when the request fails (the window may be gone) or the window lacks the property;
// a property that exists but is empty comes back with both containers empty. The length limit
// counts 32-bit units, so at most 65536 * 4 = 262144 bytes are read and anything longer is cut.
std::optional<WindowProperty> read_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  WindowProperty p;
  p.type = type;
  if (data != nullptr) {
    if (format == 8) p.bytes.assign(reinterpret_cast<const char*>(data), count);
    // Xlib hands out format 32 as an array of long, whatever the size of long: on a 64-bit system
    // one window id has count 1 but takes 8 bytes. The cast must therefore stay unsigned long, not
    // a 32-bit type.
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      p.items.assign(items, items + count);
    }
    XFree(data);
  }
  // A missing property is no error to Xlib: the call succeeds and reports the type None.
  if (type == None) return std::nullopt;
  return p;
}

class X11Desktop final : public Desktop {
 public:
  // Takes over `display`, which the destructor closes. Passing False creates atoms the server
  // doesn't know yet, so they are valid even before any client has used them.
  X11Desktop(Display* display, std::unique_ptr<x11::X11Clipboard> clipboard)
      : display_(display),
        clipboard_(std::move(clipboard)),
        active_(XInternAtom(display, "_NET_ACTIVE_WINDOW", False)),
        wm_pid_(XInternAtom(display, "_NET_WM_PID", False)),
        wm_name_(XInternAtom(display, "_NET_WM_NAME", False)),
        utf8_(XInternAtom(display, "UTF8_STRING", False)) {}
  ~X11Desktop() override {
    clipboard_.reset();
    XCloseDisplay(display_);
  }

  // The clipboard calls take no lock: X11Clipboard runs them on its own thread and connection, so
  // they don't queue behind a chord that holds `mu_`.
  std::optional<std::string> clipboard_text() override { return clipboard_->text(); }
  ClipboardContent clipboard_content() override { return clipboard_->content(); }
  bool set_clipboard_text(std::string_view text) override {
    return clipboard_->set_text(std::string(text));
  }
  bool clear_clipboard() override { return clipboard_->clear(); }
  std::uint64_t clipboard_sequence() override { return clipboard_->sequence(); }
  std::optional<int> keep_clipboard_after_exit() override { return clipboard_->keep_after_exit(); }

  bool send_key_chord(char32_t character, bool with_shift) override {
    // The lock is held while the chord waits for held keys, so foreground_window and the
    // own-window calls can be held up for about as long as kReleaseLimit.
    std::lock_guard lock(mu_);
    return x11::send_chord(display_, character, with_shift, kReleaseLimit);
  }
  bool send_shift_insert() override {
    std::lock_guard lock(mu_);
    return x11::send_shift_insert(display_, kReleaseLimit);
  }
  std::optional<std::string> primary_text() override { return clipboard_->primary_text(); }
  bool set_primary_text(std::string_view text) override {
    return clipboard_->set_primary(std::string(text));
  }
  void release_primary() override { clipboard_->release_primary(); }
  std::optional<std::string> selected_text(const ForegroundWindow& window) override {
    return clipboard_->primary_text_of(static_cast<Window>(window.id), window.pid);
  }

  // Every property is a separate request, and the window may vanish between two of them. A read
  // that fails then just leaves its field unset, and the rest is still returned.
  std::optional<ForegroundWindow> foreground_window() override {
    std::lock_guard lock(mu_);
    const auto active = read_property(display_, DefaultRootWindow(display_), active_);
    if (!active || active->items.empty() || active->items[0] == None) return std::nullopt;
    ForegroundWindow w;
    w.id = active->items[0];
    const auto window = static_cast<Window>(w.id);
    if (auto pid = read_property(display_, window, wm_pid_); pid && !pid->items.empty())
      w.pid = static_cast<std::uint32_t>(pid->items[0]);
    // The link read is /proc/<pid>/exe, for pid 4242 /proc/4242/exe. With the error_code overload
    // a process that has ended or may not be inspected leaves `executable` empty instead of
    // throwing.
    if (w.pid && *w.pid != 0) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(
          std::filesystem::path("/proc") / std::to_string(*w.pid) / "exe", ec);
      if (!ec) w.executable = exe.string();
    }
    // _NET_WM_NAME counts only when its type is UTF8_STRING; otherwise WM_NAME is read, whose
    // bytes are converted from Latin-1 unless they are marked as UTF-8.
    if (auto name = read_property(display_, window, wm_name_); name && name->type == utf8_) {
      w.title = name->bytes;
    } else if (auto old = read_property(display_, window, XA_WM_NAME); old) {
      w.title = old->type == utf8_ ? old->bytes : x11::latin1_to_utf8(old->bytes);
    }
    XClassHint hint{};
    // Xlib allocates both strings, so both are freed although only the class is used.
    if (XGetClassHint(display_, window, &hint) != 0) {
      if (hint.res_class != nullptr) w.window_class = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    // Either test is enough: the registered ids also cover windows without a pid property, the pid
    // also covers windows nobody registered.
    w.own = own_.contains(w.id) || (w.pid && *w.pid == static_cast<std::uint32_t>(getpid()));
    return w;
  }

  void add_own_window(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    own_.insert(id);
  }
  void remove_own_window(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    own_.erase(id);
  }

 private:
  // Guards `own_` and the use of `display_` once the object is built.
  std::mutex mu_;
  Display* display_;
  std::unique_ptr<x11::X11Clipboard> clipboard_;
  Atom active_, wm_pid_, wm_name_, utf8_;
  std::set<std::uint64_t> own_;
};

// Stands in when no X desktop can be opened, so callers need no null check. Its sequence stays 0
// and thus never signals a clipboard change.
class NoDesktop final : public Desktop {
 public:
  std::optional<std::string> clipboard_text() override { return std::nullopt; }
  ClipboardContent clipboard_content() override { return ClipboardContent::Unknown; }
  bool set_clipboard_text(std::string_view) override { return false; }
  bool clear_clipboard() override { return false; }
  std::uint64_t clipboard_sequence() override { return 0; }
  bool send_key_chord(char32_t, bool) override { return false; }
  bool send_shift_insert() override { return false; }
  std::optional<std::string> primary_text() override { return std::nullopt; }
  bool set_primary_text(std::string_view) override { return false; }
  void release_primary() override {}
  std::optional<std::string> selected_text(const ForegroundWindow&) override {
    return std::nullopt;
  }
  std::optional<ForegroundWindow> foreground_window() override { return std::nullopt; }
  void add_own_window(std::uint64_t) override {}
  void remove_own_window(std::uint64_t) override {}
  std::optional<int> keep_clipboard_after_exit() override { return std::nullopt; }
};

}  // namespace

// Never gives null. The null name lets Xlib take the display from the DISPLAY variable; the reason
// for a failure is dropped here, so callers who want it use open_x11_desktop.
std::unique_ptr<Desktop> open_desktop() {
  auto desktop = open_x11_desktop(nullptr);
  if (desktop) return std::move(*desktop);
  return std::make_unique<NoDesktop>();
}

std::expected<std::unique_ptr<Desktop>, std::string> open_x11_desktop(const char* display_name) {
  // Comes before the first connection because Xlib's error handler holds for the whole process,
  // not for one display.
  x11::ignore_protocol_errors();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return std::unexpected("Keine Verbindung zum X-Server.");
  if (!x11::has_input_simulation(display)) {
    XCloseDisplay(display);
    return std::unexpected("Der X-Server kann keine Tastendrücke simulieren.");
  }
  // Opened last, so its thread starts only once the input check has passed. Until X11Desktop takes
  // `display` over, each failure path must close it.
  auto clipboard = x11::X11Clipboard::open(display_name);
  if (!clipboard) {
    XCloseDisplay(display);
    return std::unexpected(clipboard.error());
  }
  return std::make_unique<X11Desktop>(display, std::move(*clipboard));
}

}  // namespace palvorin::platform
