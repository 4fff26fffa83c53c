// A program for the desktop tests: opens a real web-view window with the
// page transport and a test page, prints what the page reports through the
// command `copy_text` ("report <text>"), and follows the commands written to
// a control pipe, one per line:
//   emit <event> <payload JSON>   an event to the window
//   show | hide                   the window
//   ignore on | ignore off        click-through
//   geometry                      prints the primary monitor, the pointer
//                                 and the window's position and scale
//   threads                       window calls from another thread, and a
//                                 main-thread call made on the main thread
//   quit
// Usage: window_helper checks <data folder> <pipe>
//        window_helper bar <data folder> <pipe>
// "checks" opens a main window with checks.html; "bar" opens the recording
// bar's window with bar.html over a plain window ("behind") that prints
// "behind-click" when it is clicked.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/gtk_shell.hpp"
#include "service/runtime.hpp"
#include "shell/pages.hpp"
#include "shell/windows.hpp"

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

struct Control {
  platform::Shell* shell;
  std::string label;
  std::string pending;
};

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
    line << " window-scale " << window->scale_factor();
    say(line.str());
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  service::Runtime runtime(2, 2);
  TestBodies bodies;
  shell::PageBridge bridge(bodies, runtime.blocking_executor(), runtime.executor());
  platform::PageHost host = shell::page_host(shell::test_pages(), argv[2], bridge);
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
    platform::WindowSpec spec = shell::main_window_spec(600, true);
    spec.url = shell::page_url("checks.html");
    if (!gtk.create_window(spec)) return 4;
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
