// The desktop shell: the main thread's event loop, the program's web-view
// windows and the monitors they sit on.
//
// Every GTK call happens on the main thread. Methods of `Shell` and `Window`
// may be called from any thread: off the main thread they run there through
// `call_on_main` and wait for it; on the main thread they run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorin::platform {

// Physical pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct PixelPoint {
  double x = 0;
  double y = 0;
};

struct Monitor {
  std::string name;
  PixelRect bounds;
  PixelRect work_area;  // the bounds without panels and docks
  double scale = 1.0;   // physical pixels per logical pixel
  bool primary = false;
};

// A file of the pages, as the page scheme serves it.
struct PageResource {
  std::string mime;
  std::string_view body;  // lives as long as the program
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to one message of a page: exactly one call, from any thread.
// ok: `text` is the reply's JSON text; otherwise it is the error text.
using PageAnswer = std::function<void(bool ok, std::string text)>;

// What the windows' pages may reach. Shared by all windows of the shell.
struct PageHost {
  std::string scheme;              // the pages' own URI scheme, e.g. "app"
  std::filesystem::path web_data;  // local storage and the web view's other data
  std::string bridge_script;       // runs in every page before its own scripts
  std::string event_receiver;      // the page function events are given to
  // The file for a URI of the page scheme; none answers "not found".
  std::function<std::optional<PageResource>(std::string_view uri)> resource;
  // Whether a page may go to `uri`; refused navigations leave the page as it is.
  std::function<bool(std::string_view uri)> may_navigate;
  // A message a page sent (`text`) from the window `label`; called on the
  // main thread; `answer` may be kept and called later from any thread.
  std::function<void(std::string_view label, std::string text, PageAnswer answer)> on_message;
};

struct WindowSpec {
  std::string label{};
  std::string title{};
  std::string url{};  // the page
  int width = 0;      // inner size, logical pixels
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool centred = false;  // on the primary monitor
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus_on_show = true;  // showing the window gives it the focus
  bool focusable = true;      // it can take the keyboard focus at all
  bool all_workspaces = false;
  bool in_taskbar = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual bool visible() = 0;
  virtual bool minimised() = 0;
  // Whether the window holds the keyboard focus of the desktop.
  virtual bool has_focus() = 0;

  virtual void set_size(int width, int height) = 0;  // inner size, logical pixels
  virtual void set_position(int x, int y) = 0;       // outer position, physical pixels
  virtual std::optional<PixelPoint> outer_position() = 0;
  // Width and height with any frame, physical pixels; none while unknown.
  virtual std::optional<std::pair<int, int>> outer_size() = 0;
  virtual double scale_factor() = 0;
  // Click-through: on, every pointer event goes to whatever lies behind.
  virtual void set_ignore_cursor_events(bool ignore) = 0;

  // Calls the page's event receiver with the event's name and its payload
  // (JSON text) as arguments.
  virtual void deliver_event(std::string_view name, std::string_view payload) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling thread, which must be the main
  // thread, until `quit`; gives quit's code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // Runs `fn` on the main thread and returns when it has run: at once when
  // called there, else through the event loop.
  virtual void call_on_main(std::function<void()> fn) = 0;
  // Queues `fn` for the main thread and returns at once.
  virtual void post_to_main(std::function<void()> fn) = 0;

  virtual std::expected<Window*, std::string> create_window(const WindowSpec& spec) = 0;
  // The window with that label, or null.
  virtual Window* window(std::string_view label) = 0;

  // Called on the main thread when the user asks to close a window; true
  // keeps the window. Without a handler every window closes.
  virtual void set_close_handler(std::function<bool(Window&)> handler) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<PixelPoint> cursor_position() = 0;
};

}  // namespace palvorin::platform
