// A program for the desktop tests: opens a real web-view window with the
// page transport and a test page, prints what the page reports through the
// command `copy_text` ("report <text>"), and follows the commands written to
// a control pipe, one per line:
//   emit <event> <payload JSON>   an event to the window
//   show | hide                   the window
//   ignore on | ignore off        click-through
//   geometry                      prints the primary monitor, the pointer
//                                 and the window's position, size and scale
//   unsized-frame                 puts the window into a frame of one pixel
//                                 without frame extents, as a window manager
//                                 has it while it takes the window over
//   state                         prints "state visible=0|1 focus=0|1"
//   threads                       window calls from another thread, and a
//                                 main-thread call made on the main thread
//   snapshot <file>               the main window's page as a PNG picture
//   quit
// Usage: window_helper checks <data folder> <pipe>
//        window_helper bar <data folder> <pipe>
//        window_helper main <data folder> <pipe> [dark]
// "checks" opens a main window with checks.html; "bar" opens the recording
// bar's window with bar.html over a plain window ("behind") that prints
// "behind-click" when it is clicked; "main" opens the real main window with
// the program's own pages and scripted replies (below), under a dark theme
// with "dark", and prints "called <command>" for each command, "missing
// <uri>" for each page file that is not there and the web view's console.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "platform/linux/gtk_shell.hpp"
#include "service/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/pages.hpp"
#include "shell/windows.hpp"

// Last: Xlib's macros would rename words in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace palvorin::shell {
std::span<const Asset> test_pages();
}  // namespace palvorin::shell

namespace {

using namespace palvorin;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

struct TestBodies : shell::CommandBodies {
  shell::Outcome copy_text(std::string text) override {
    say("report " + text);
    return shell::reply_null();
  }
  shell::Outcome get_state() override {
    return std::string(R"({"zeta":1,"alpha":[true,null],"mid":"ä\"x"})");
  }
  shell::Outcome list_mics() override { return std::unexpected("Das ging schief: „ä“."); }
  // A body that takes its time.
  shell::Outcome open_help() override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return shell::reply_null();
  }
};

// SCRIPTED REPLIES, not the program's bodies: a fixed state and account with
// markup in every outside text, so that a screenshot shows each block filled
// and any text taken as markup stands out.
constexpr std::string_view kScriptedState = R"({"settings":{"hotkey":"Control+Alt+Space","language":"de-CH","smooth":true,"tone":"auto","fixups":"Muller => Müller\n => versteckt\nHuber <b>fett</b>","ignoredWords":[],"history":true,"sounds":true,"duckMusic":false,"mic":"USB-Mikrofon","archiveDays":30,"swiss":true,"detectMeetings":true,"domains":[],"meetingTemplate":"","snippets":[{"cue":"mfg <i>x</i>","text":"Mit freundlichen Grüssen\nDr. Muster"}]},"history":[{"at":1765950000000,"text":"Der Patient klagt über <script>alert(1)</script> Kopfschmerzen.","original":"äh der Patient klagt über Kopfschmerzen"},{"at":1765860000000,"text":"Zweites Diktat."}],"pending":[{"id":"a","createdAt":1765950000000,"seconds":95,"error":"Keine Verbindung zum Server.","failed":false},{"id":"b","createdAt":1765940000000,"seconds":20,"error":"Abgelehnt: <img src=x>","failed":true}],"meetingStarted":null,"archivePath":"/tmp/aufnahmen","mayPaste":true,"autostart":false,"hotkeyLabel":"Strg+Alt+Leertaste","hotkeyProblem":null,"defaultHotkey":"Control+Alt+Space","isMac":false,"version":"1.3.10","swiss":{"region":true,"offered":true,"available":true,"shown":false,"only":true},"review":{"firstOkAt":0,"ok":0,"lastErrorAt":0,"lastOk":false},"teamSnippets":[{"cue":"team","text":"Vom Team"}],"whiteLabel":true})";
constexpr std::string_view kScriptedAccount = R"({"available":true,"email":"anna@praxis.ch","relogin":null,"team":{"name":"Praxis <b>Nord</b>","invited":false,"role":"admin","meetingTemplate":null,"protocol":null}})";

struct MainPageBodies : shell::CommandBodies {
  static shell::Outcome called(std::string_view name, std::string reply = shell::reply_null()) {
    say("called " + std::string(name));
    return reply;
  }
  shell::Outcome get_state() override { return called("get_state", std::string(kScriptedState)); }
  shell::Outcome list_mics() override {
    return called("list_mics", R"({"list":[["USB-Mikrofon",false],["Kopfhörer",true]],"auto":"USB-Mikrofon"})");
  }
  shell::Outcome meeting_notice() override { return called("meeting_notice", shell::reply_string("")); }
  shell::Outcome pause_hotkey(bool) override { return called("pause_hotkey"); }
  Task word_suggestions() override { co_return called("word_suggestions", R"(["Brunner","<u>Keller</u>"])"); }
  Task account_state() override { co_return called("account_state", std::string(kScriptedAccount)); }
  Task whats_new() override { co_return called("whats_new"); }
};

struct Control {
  platform::Shell* shell;
  std::string label;
  std::string pending;
};

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* the_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) found = find_web_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  return found;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> file(static_cast<std::string*>(data));
  GError* error = nullptr;
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!picture) {
    say("snapshot failed " + std::string(error ? error->message : ""));
    if (error) g_error_free(error);
    return;
  }
  const bool written = cairo_surface_write_to_png(picture, file->c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(picture);
  say((written ? "snapshot written " : "snapshot failed ") + *file);
}

void snapshot(const std::string& file) {
  WebKitWebView* view = the_web_view();
  if (!view) {
    say("snapshot failed no web view");
    return;
  }
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, &on_snapshot, new std::string(file));
}

// The web view's window goes into a window of one pixel of our own, as a
// window manager first reparents a window it takes over, without the frame
// extents it announces once it has sized the frame.
void put_into_unsized_frame() {
  GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(the_web_view())));
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  XSetWindowAttributes unmanaged{};
  unmanaged.override_redirect = True;
  const Window frame =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect, &unmanaged);
  XMapWindow(display, frame);
  // The window manager lets go of a window taken from its frame and may put
  // it back on the screen's root: once more after it has.
  for (int i = 0; i < 2; ++i) {
    XReparentWindow(display, GDK_WINDOW_XID(gdk), frame, 0, 0);
    XSync(display, False);
    g_usleep(500'000);
  }
  XDeleteProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_FRAME_EXTENTS", False));
  XSync(display, False);
}

void obey(Control& control, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  platform::Window* window = control.shell->window(control.label);
  if (verb == "emit") {
    std::string name, payload;
    in >> name;
    std::getline(in >> std::ws, payload);
    auto sent = shell::emit_event(*control.shell, control.label, name, payload);
    say(sent ? "emitted" : "refused " + sent.error());
  } else if (verb == "show") {
    window->show();
  } else if (verb == "hide") {
    window->hide();
  } else if (verb == "ignore") {
    std::string how;
    in >> how;
    window->set_ignore_cursor_events(how == "on");
  } else if (verb == "geometry") {
    std::ostringstream line;
    if (auto m = control.shell->primary_monitor())
      line << "primary " << m->bounds.x << " " << m->bounds.y << " " << m->bounds.width << "x"
           << m->bounds.height << " work " << m->work_area.width << "x" << m->work_area.height
           << " scale " << m->scale << " monitors " << control.shell->monitors().size();
    if (auto p = control.shell->cursor_position()) line << " cursor " << p->x << "," << p->y;
    if (auto p = window->outer_position()) line << " window " << p->x << "," << p->y;
    if (auto size = window->outer_size()) line << " size " << size->first << "x" << size->second;
    line << " window-scale " << window->scale_factor();
    say(line.str());
  } else if (verb == "unsized-frame") {
    put_into_unsized_frame();
  } else if (verb == "state") {
    say(std::string("state visible=") + (window->visible() ? "1" : "0") +
        " focus=" + (window->has_focus() ? "1" : "0"));
    return;
  } else if (verb == "threads") {
    // The worker waits for the main thread, which is free: this handler
    // returns before the worker's call runs.
    platform::Shell* gtk = control.shell;
    std::thread([gtk, window] {
      bool inline_ran = false;
      window->hide();
      const bool hidden = !window->visible();
      gtk->call_on_main([&] { gtk->call_on_main([&] { inline_ran = true; }); });
      window->show();
      say(std::string("threads ") + (hidden && inline_ran && window->visible() ? "ok" : "wrong"));
    }).detach();
  } else if (verb == "snapshot") {
    std::string file;
    in >> file;
    snapshot(file);
    return;  // answered when the picture is written
  } else if (verb == "quit") {
    control.shell->quit(0);
    return;
  }
  say("done " + line);
}

gboolean on_control(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& control = *static_cast<Control*>(data);
  char buffer[512];
  gsize got = 0;
  while (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) ==
             G_IO_STATUS_NORMAL &&
         got > 0) {
    control.pending.append(buffer, got);
  }
  for (auto end = control.pending.find('\n'); end != std::string::npos;
       end = control.pending.find('\n')) {
    std::string line = control.pending.substr(0, end);
    control.pending.erase(0, end + 1);
    obey(control, line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_behind_click(GtkWidget*, GdkEventButton*, gpointer) {
  say("behind-click");
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) say("page-loaded");
}

// The web view's console goes to standard output ("CONSOLE ..."); the page
// loads again so that nothing of its first load is missed.
void write_console_and_reload() {
  WebKitWebView* view = the_web_view();
  if (!view) return;
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_reload(view);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string mode = argv[1];
  const bool main_page = mode == "main";
  service::Runtime runtime(2, 2);
  TestBodies test_bodies;
  MainPageBodies main_bodies;
  shell::CommandBodies& bodies = main_page ? static_cast<shell::CommandBodies&>(main_bodies) : test_bodies;
  shell::PageBridge bridge(bodies, runtime.blocking_executor(), runtime.executor());
  platform::PageHost host =
      shell::page_host(main_page ? shell::ui_assets() : shell::test_pages(), argv[2], bridge);
  host.resource = [inner = std::move(host.resource)](std::string_view uri) {
    auto found = inner(uri);
    if (!found) say("missing " + std::string(uri));
    return found;
  };
  host.may_navigate = [](std::string_view uri) {
    const bool ok = shell::may_navigate(uri);
    if (!ok) say("refused-navigation " + std::string(uri));
    return ok;
  };
  auto made = platform::make_gtk_shell(std::move(host));
  if (!made) {
    std::cerr << made.error() << std::endl;
    return 3;
  }
  platform::Shell& gtk = **made;
  if (argc == 5 && std::string_view(argv[4]) == "dark")
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  Control control{&gtk, mode == "bar" ? "overlay" : "main", {}};
  if (mode == "bar") {
    GtkWidget* behind = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(behind), "Dahinter");
    gtk_window_set_default_size(GTK_WINDOW(behind), 1000, 600);
    gtk_window_move(GTK_WINDOW(behind), 0, 0);
    gtk_widget_add_events(behind, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(behind, "button-press-event", G_CALLBACK(on_behind_click), nullptr);
    gtk_widget_show(behind);
    gtk_window_present(GTK_WINDOW(behind));

    // The product's bar window, with a test page.
    platform::WindowSpec spec = shell::overlay_window_spec();
    spec.url = shell::page_url("bar.html");
    auto window = gtk.create_window(spec);
    if (!window) return 4;
    (*window)->set_ignore_cursor_events(true);
    (*window)->set_position(100, 200);
  } else {
    platform::WindowSpec spec = shell::main_window_spec(main_page ? 1000 : 600, true);
    if (!main_page) spec.url = shell::page_url("checks.html");
    if (!gtk.create_window(spec)) return 4;
    if (main_page) write_console_and_reload();
    // Events sent at once, long before the page has loaded.
    if (mode == "early")
      for (const char* tab : {R"("erstens")", R"("zweitens")"})
        (void)shell::emit_event(gtk, "main", "tab", tab);
  }

  const int fd = ::open(argv[3], O_RDWR | O_NONBLOCK);
  if (fd < 0) return 5;
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(channel, G_IO_IN, &on_control, &control);
  say("ready");
  const int code = gtk.run();
  made->reset();
  return code;
}
