/*
 * Runs the program's windows as GTK top-level windows that each hold one WebKit view. GtkShell
 * owns the web context, the windows and the main loop, and serves the pages' own URI scheme from
 * the host. Window and shell calls are carried to the main thread by call_on_main, which waits, or
 * post_main, which does not. Page messages go to the host and are answered through a PendingReply;
 * events go the other way, queued until the page has loaded. make_gtk_shell must come first, since
 * it initialises GTK.
 */
#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace palvorin::platform {

namespace {

// The channel name the pages post their messages to.
constexpr char kMessageChannel[] = "palvorin";

// One blocking call made from another thread, kept on the waiting caller's stack. mu guards done,
// and the wait tests that flag rather than trusting the notification, so a spurious wake-up or a
// function that finishes before the wait begins does no harm.
struct Invocation {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_invocation(gpointer data) {
  auto* call = static_cast<Invocation*>(data);
  call->fn();
  {
    std::lock_guard lock(call->mu);
    call->done = true;
  }
  call->cv.notify_all();
  // Removes the idle source, so the function runs once and not on each turn of the loop.
  return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
  // Takes over the function that post_main allocated, and frees it after the call.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

void post_main(std::function<void()> fn) {
  // When the calling thread already owns the default main context, GLib runs the function here,
  // before this returns. Callers on the main thread must therefore not count on it being deferred.
  g_main_context_invoke(nullptr, &run_posted, new std::function<void()>(std::move(fn)));
}

class GtkShell;

// A page message waiting for its answer. The reply and the script context
// stay referenced until the answer is given on the main thread.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same two references a second time, so the object is shared through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// One top-level window and its web view. It holds its own references to the GTK and WebKit objects
// and passes its address to their signals as user data, so it must not move once built; GtkShell
// keeps it behind a unique_ptr for that.
class GtkPageWindow final : public Window {
 public:
  GtkPageWindow(GtkShell& shell, const WindowSpec& spec, WebKitWebContext* context);
  ~GtkPageWindow() override;

  const std::string& label() const override { return spec_.label; }
  void show() override;
  void hide() override;
  void unminimise() override;
  void focus() override;
  bool visible() override;
  bool minimised() override;
  bool has_focus() override;
  void set_size(int width, int height) override;
  void set_position(int x, int y) override;
  std::optional<PixelPoint> outer_position() override;
  std::optional<std::pair<int, int>> outer_size() override;
  double scale_factor() override;
  void set_ignore_cursor_events(bool ignore) override;
  void deliver_event(std::string_view name, std::string_view payload) override;
  // The pointer is borrowed: the caller gets no reference of its own.
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void apply_input_shape();
  void call_receiver(const std::string& name, const std::string& payload);

  // The shell owns this window, so it outlives the reference.
  GtkShell& shell_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The last value asked for, kept so that on_map can put the input shape back.
  bool ignoring_ = false;
  // Until the page has loaded its scripts, nobody listens to its events:
  // they wait here (main thread only) and are delivered in order once it has.
  bool page_loaded_ = false;
  std::vector<std::pair<std::string, std::string>> early_events_;
};

// The shell remembers the thread that constructs it as the main thread, so it must be built on the
// thread that will call run. The loop's exit code, the window map and the close handler are
// touched on that thread, which is why they need no lock.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(PageHost host) : host_(std::move(host)), main_(std::this_thread::get_id()) {
    const auto data = host_.web_data.string();
    const auto cache = (host_.web_data / "cache").string();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The web context keeps its own reference to the manager, so ours can go.
    g_object_unref(manager);
    // Registered before a window exists, so the first page load already finds the handler. The
    // shell's address goes along as user data for on_scheme.
    webkit_web_context_register_uri_scheme(context_, host_.scheme.c_str(), &GtkShell::on_scheme,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, host_.scheme.c_str());
  }

  ~GtkShell() override {
    // The windows go first, while the shell they refer to and the web context are still whole.
    windows_.clear();
    g_object_unref(context_);
  }

  const PageHost& host() const { return host_; }

  int run() override {
    if (!quit_early_) gtk_main();
    return code_;
  }

  // A quit that arrives before the loop runs (the set-up may iterate the
  // main context) ends `run` as soon as it is called.
  void quit(int code) override {
    // Setting the code on the main thread spares a lock. For example, quit(3) before run finds a
    // main level of 0 and sets quit_early_; run then skips gtk_main and returns 3.
    post_to_main([this, code] {
      code_ = code;
      if (gtk_main_level() > 0)
        gtk_main_quit();
      else
        quit_early_ = true;
    });
  }

  // Runs fn on the main thread and returns when it has finished, so callers may capture their
  // locals by reference and fill in results. From another thread this needs the main context to be
  // iterated, and the caller must not hold a lock that fn wants.
  void call_on_main(std::function<void()> fn) override {
    // Run directly here: the main thread would otherwise wait for work that it alone can do.
    if (std::this_thread::get_id() == main_) {
      fn();
      return;
    }
    Invocation call;
    call.fn = std::move(fn);
    g_main_context_invoke(nullptr, &run_invocation, &call);
    std::unique_lock lock(call.mu);
    call.cv.wait(lock, [&] { return call.done; });
  }

  void post_to_main(std::function<void()> fn) override { post_main(std::move(fn)); }

  std::expected<Window*, std::string> create_window(const WindowSpec& spec) override {
    std::expected<Window*, std::string> out = std::unexpected("");
    call_on_main([&] {
      // Labels are unique: a second window with the same label is refused before a widget is
      // built, and the first one stays as it was.
      if (windows_.count(spec.label)) {
        out = std::unexpected("Fenster " + spec.label + " gibt es schon.");
        return;
      }
      auto window = std::make_unique<GtkPageWindow>(*this, spec, context_);
      // The raw pointer is taken before ownership moves into the map. It stays valid until the
      // shell is destroyed, as no entry is erased before that.
      out = window.get();
      windows_.emplace(spec.label, std::move(window));
    });
    return out;
  }

  // Gives a borrowed pointer, or null when no window has the label.
  Window* window(std::string_view label) override {
    Window* out = nullptr;
    call_on_main([&] {
      auto it = windows_.find(std::string(label));
      if (it != windows_.end()) out = it->second.get();
    });
    return out;
  }

  void set_close_handler(std::function<bool(Window&)> handler) override {
    // Replaced on the main thread, where on_delete reads it, so a close request cannot meet a
    // half-changed handler.
    call_on_main([&] { close_handler_ = std::move(handler); });
  }
  // A true answer keeps the window open; with no handler set the answer is false and the close
  // goes ahead.
  bool close_requested(Window& window) { return close_handler_ && close_handler_(window); }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    call_on_main([&] {
      GdkDisplay* display = gdk_display_get_default();
      // GDK may report no primary monitor. The pointer is then null, and describe marks none of
      // the monitors as primary.
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      const int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count; ++i)
        out.push_back(describe(gdk_display_get_monitor(display, i), primary));
    });
    return out;
  }

  std::optional<Monitor> primary_monitor() override {
    std::optional<Monitor> out;
    call_on_main([&] {
      GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default());
      if (primary) out = describe(primary, primary);
    });
    return out;
  }

  std::optional<PixelPoint> cursor_position() override {
    std::optional<PixelPoint> out;
    call_on_main([&] {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      double x = 0, y = 0;
      gdk_device_get_position_double(pointer, nullptr, &x, &y);
      // GDK gives logical pixels, while the result is in physical ones: a pointer at (100.5, 40)
      // with scale 2 becomes (201, 80).
      const double scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
      out = PixelPoint{x * scale, y * scale};
    });
    return out;
  }

 private:
  // Turns GDK's logical rectangles into physical pixels. A monitor at (1920, 0) of 1920 by 1080
  // with scale 2 is reported at (3840, 0) with 3840 by 2160. The work area is the part left free
  // by panels and docks, and it is scaled in the same way.
  static Monitor describe(GdkMonitor* monitor, GdkMonitor* primary) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    auto physical = [scale](const GdkRectangle& r) {
      return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    };
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{model ? model : "", physical(geometry), physical(work), double(scale),
                   monitor == primary};
  }

  // Answers a page's request for a URI of the host's scheme. An unknown resource ends the request
  // with a not-found error; a known one is sent with status 200, its MIME type and the host's
  // extra headers.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    const auto& host = static_cast<GtkShell*>(self)->host_;
    auto resource = host.resource(webkit_uri_scheme_request_get_uri(request));
    if (!resource) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(resource->body.size());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(resource->body.data(), size, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, resource->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : resource->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  PageHost host_;
  std::thread::id main_;
  WebKitWebContext* context_ = nullptr;
  // Owns the windows by label. Each sits behind a unique_ptr, so its address, which the signal
  // handlers hold, stays the same as the map grows.
  std::map<std::string, std::unique_ptr<GtkPageWindow>, std::less<>> windows_;
  std::function<bool(Window&)> close_handler_;
  int code_ = 0;
  bool quit_early_ = false;
};

// Must run on the main thread, as create_window sees to. The order matters: the content manager
// gets its script and message handler before the view is made with it, the signals are connected
// before loading starts, and show comes last.
GtkPageWindow::GtkPageWindow(GtkShell& shell, const WindowSpec& spec, WebKitWebContext* context)
    : shell_(shell), spec_(spec) {
  const PageHost& host = shell_.host();
  content_ = webkit_user_content_manager_new();
  // Injected at document start, the bridge is there before the page's own scripts run. It goes
  // into the top frame only, so embedded frames do not get it.
  WebKitUserScript* bridge =
      webkit_user_script_new(host.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageChannel,
                                                                         nullptr);
  // The part after "::" limits the signal to this channel. No view uses the manager yet, so a
  // message cannot arrive before the handler is connected.
  g_signal_connect(content_,
                   (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(&GtkPageWindow::on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, nullptr));
  // New widgets carry a floating reference. Sinking it makes it ours, so view_ stays valid even
  // after the window that contains it is destroyed.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkPageWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkPageWindow::on_load_changed), this);
  // Links and files dropped onto the page would navigate it away.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_default_size(w, spec.width, spec.height);
  // A window that cannot be resized takes its content's size.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), spec.width, spec.height);
  // One positive minimum is enough to set the hint; the other then goes in as 0, which asks for
  // nothing.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorated);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_accept_focus(w, spec.focusable);
  gtk_window_set_focus_on_map(w, spec.focus_on_show);
  gtk_window_set_skip_taskbar_hint(w, !spec.in_taskbar);
  gtk_window_set_skip_pager_hint(w, !spec.in_taskbar);
  if (spec.all_workspaces) gtk_window_stick(w);
  if (spec.transparent) {
    // The visual has to be set before the window is realised. Without an RGBA visual the window
    // keeps its default one and cannot be see-through.
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (rgba) gtk_widget_set_visual(window_, rgba);
    // Stops GTK from painting the theme's background; the view's own background is cleared
    // separately below.
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (spec.centred) {
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default())) {
      GdkRectangle area;
      gdk_monitor_get_geometry(primary, &area);
      // Half of the free space goes on each side: 800 by 600 on a 1920 by 1080 monitor at (0, 0)
      // lands at (560, 240). The monitor's own offset is added, so a primary monitor that does not
      // start at the origin works too. Without a primary monitor the placement is left to the
      // window manager.
      gtk_window_move(w, area.x + (area.width - spec.width) / 2,
                      area.y + (area.height - spec.height) / 2);
    }
  }
  // GDK sends map events only to windows that ask for structure events, and on_map depends on
  // them.
  gtk_widget_add_events(window_, GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkPageWindow::on_map), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkPageWindow::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown by itself here, because show makes just the top-level window visible and not
  // its children.
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, spec.url.c_str());
  if (spec.visible) show();
}

GtkPageWindow::~GtkPageWindow() {
  // Destroying the window also tears down the view inside it. Our references keep the three
  // objects' memory valid until the releases below. Nothing here switches threads, so the
  // destructor must run on the main thread.
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(view_);
  g_object_unref(content_);
}

void GtkPageWindow::show() {
  shell_.call_on_main([&] {
    // Presenting also raises the window and asks for focus, so it is kept for windows that want
    // focus when shown; the others just become visible.
    if (spec_.focus_on_show && spec_.focusable)
      gtk_window_present(GTK_WINDOW(window_));
    else
      gtk_widget_show(window_);
  });
}

void GtkPageWindow::hide() {
  shell_.call_on_main([&] { gtk_widget_hide(window_); });
}

void GtkPageWindow::unminimise() {
  shell_.call_on_main([&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

void GtkPageWindow::focus() {
  shell_.call_on_main([&] {
    // Presenting a hidden window also shows it. A window that is not focusable is left untouched.
    if (spec_.focusable) gtk_window_present(GTK_WINDOW(window_));
  });
}

bool GtkPageWindow::visible() {
  bool out = false;
  shell_.call_on_main([&] { out = gtk_widget_get_visible(window_); });
  return out;
}

bool GtkPageWindow::has_focus() {
  bool out = false;
  shell_.call_on_main([&] { out = gtk_window_is_active(GTK_WINDOW(window_)); });
  return out;
}

bool GtkPageWindow::minimised() {
  bool out = false;
  shell_.call_on_main([&] {
    // There is no GDK window until the widget is realised; a window that was not shown yet thus
    // counts as not minimised.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    out = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  });
  return out;
}

void GtkPageWindow::set_size(int width, int height) {
  shell_.call_on_main([&] {
    // A window that cannot be resized follows its content's size request, so the resize below
    // would not change it alone. Both sizes are logical pixels, unlike the values set_position
    // takes.
    if (!spec_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  });
}

void GtkPageWindow::set_position(int x, int y) {
  shell_.call_on_main([&] {
    const int scale = gtk_widget_get_scale_factor(window_);
    // Takes physical pixels, while GTK wants logical ones. The division drops the remainder: x =
    // 301 at scale 2 moves to 150, and outer_position can then report 300.
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
  });
}

// The window with the window manager's frame, in logical pixels. A window
// manager that is taking the window over has put it into a frame it has not
// sized yet (one pixel square, and no frame extents announced): until then
// the window's own rectangle is the best answer.
GdkRectangle frame_of(GdkWindow* gdk) {
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  // A content of 800 by 600 in a frame of 810 by 640 gives the frame; a frame of 1 by 1 fails the
  // test and gives the window's own rectangle.
  if (frame.width >= width && frame.height >= height) return frame;
  GdkRectangle own{0, 0, width, height};
  gdk_window_get_origin(gdk, &own.x, &own.y);
  return own;
}

std::optional<PixelPoint> GtkPageWindow::outer_position() {
  std::optional<PixelPoint> out;
  shell_.call_on_main([&] {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A hidden or unrealised window has no position to report, so the result stays empty.
    // outer_size differs here and answers for hidden windows as well.
    if (!gdk || !gtk_widget_get_visible(window_)) return;
    const GdkRectangle frame = frame_of(gdk);
    const double scale = gtk_widget_get_scale_factor(window_);
    out = PixelPoint{frame.x * scale, frame.y * scale};
  });
  return out;
}

std::optional<std::pair<int, int>> GtkPageWindow::outer_size() {
  std::optional<std::pair<int, int>> out;
  shell_.call_on_main([&] {
    const int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk) {
      const GdkRectangle frame = frame_of(gdk);
      out = std::pair{frame.width * scale, frame.height * scale};
      return;
    }
    // Before the window is realised there is no frame to measure, so GTK's own idea of the size is
    // used, without decorations.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    out = std::pair{width * scale, height * scale};
  });
  return out;
}

double GtkPageWindow::scale_factor() {
  int out = 1;
  shell_.call_on_main([&] { out = gtk_widget_get_scale_factor(window_); });
  return out;
}

void GtkPageWindow::set_ignore_cursor_events(bool ignore) {
  shell_.call_on_main([&] {
    // Stored before the shape is applied, because apply_input_shape reads it, and on_map needs it
    // again later.
    ignoring_ = ignore;
    apply_input_shape();
  });
}

// An empty input shape lets every click through to what lies behind.
void GtkPageWindow::apply_input_shape() {
  // Null removes the former shape and makes the whole window take input again. This is all that is
  // needed when ignoring is switched off.
  gtk_widget_input_shape_combine_region(window_, nullptr);
  if (!ignoring_) return;
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window_, nothing);
  cairo_region_destroy(nothing);
}

// A window manager that frames the window copies its input shape only when
// told of a change after it took the window over, not the shape the window
// had before: set it again once the window is mapped.
gboolean GtkPageWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  if (window->ignoring_) window->apply_input_shape();
  // FALSE lets the event go on to its other handlers.
  return FALSE;
}

gboolean GtkPageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  // TRUE stops GTK's default handling, which would destroy the widget.
  return window->shell_.close_requested(*window) ? TRUE : FALSE;
}

void GtkPageWindow::deliver_event(std::string_view name, std::string_view payload) {
  // Owned copies give call_receiver the terminated strings it passes to GLib, and let the event
  // outlast the caller's views while it is queued.
  std::string n(name), p(payload);
  shell_.call_on_main([&] {
    // The flag is tested on the main thread, where on_load_changed sets it, so an event cannot
    // slip between the flag and the queue.
    if (page_loaded_)
      call_receiver(n, p);
    else
      early_events_.emplace_back(std::move(n), std::move(p));
  });
}

// Calls the host's receiver function in the page. Name and payload travel as arguments and are not
// pasted into the script, so quotes or line breaks in them cannot alter it. GLib wants both to be
// valid UTF-8. No callback is given, so the page's result and errors are not reported.
void GtkPageWindow::call_receiver(const std::string& name, const std::string& payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  const std::string body = "return " + shell_.host().event_receiver + "(name, payload);";
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// A page that starts loading listens to nothing yet; once it has finished
// (its scripts have run), the events that came meanwhile reach it in order.
void GtkPageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  // A reload starts queueing again, since the new document has no listeners yet.
  if (event == WEBKIT_LOAD_STARTED) window->page_loaded_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  window->page_loaded_ = true;
  // The queue is moved into a local first, so sending works on a list that nothing else changes;
  // clear then gives the moved-from member a known empty state.
  auto waiting = std::move(window->early_events_);
  window->early_events_.clear();
  for (const auto& [name, payload] : waiting) window->call_receiver(name, payload);
}

// Passes a page's text message to the host with the window's label and a function for the answer.
// Returning TRUE tells WebKit that the reply is taken care of, even if the answer comes later. A
// message that is not a string gets an error at once and does not reach the host.
gboolean GtkPageWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Ungültige Nachricht.");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  // Shared because std::function needs a copyable callback. The answer function captures this
  // object and not the window, so it does not depend on the window still being there.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  window->shell_.host().on_message(
      window->spec_.label, std::move(text), [pending](bool ok, std::string answer) {
        // The host may answer from another thread; the script value and the reply are handled
        // through the main context.
        post_main([pending, ok, answer = std::move(answer)] {
          if (ok) {
            JSCValue* result = jsc_value_new_string(pending->context, answer.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
          } else {
            webkit_script_message_reply_return_error_message(pending->reply, answer.c_str());
          }
        });
      });
  return TRUE;
}

// Decides where a page may go. Requests for a new window are refused, navigations need the host's
// consent, and other decisions are left to WebKit. FALSE means WebKit's default applies, while
// TRUE means the decision was made here.
gboolean GtkPageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request without a URI is refused like one the host rejects.
  if (uri && window->shell_.host().may_navigate(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(PageHost host) {
  // Unlike gtk_init, this returns false instead of ending the program when no display can be
  // opened. It has to succeed before GtkShell is constructed.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("Keine Anzeige erreichbar.");
  return std::make_unique<GtkShell>(std::move(host));
}

_GtkWindow* gtk_window_of(Window& window) {
  // A Window of another kind gives null here instead of a wrong cast.
  auto* page = dynamic_cast<GtkPageWindow*>(&window);
  return page ? page->gtk_window() : nullptr;
}

}  // namespace palvorin::platform
