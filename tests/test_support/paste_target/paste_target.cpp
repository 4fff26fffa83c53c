// A small X application for the desktop tests: a window that takes the focus,
// writes every key chord it gets to standard output ("chord C+S+v <ms>", the
// monotonic milliseconds of its arrival), pastes the clipboard on
// Control+V or Control+Shift+V ("paste <text>", line breaks as "\n") and
// reports pointer clicks ("click <x> <y>", window coordinates) and keys
// without modifiers ("key <name>").
//
//   paste_target [--class NAME] [--selection TEXT] [--primary TEXT] [--hang]
//                [--geometry X Y W H]
//
// --class sets the window class; --selection makes Control+C copy TEXT;
// --primary selects TEXT at start (it holds PRIMARY with it, from a window of
// its own that is not the one in front, as toolkits do);
// --hang takes the clipboard at start and never answers a request for it;
// --geometry places and sizes the window (default 100 100 400 300).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

Display* d;
Window w;
Atom clipboard, utf8, targets, property;

long now_ms() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Reads the clipboard as UTF8_STRING (no incremental transfers; the tests
// paste short texts).
std::optional<std::string> read_clipboard(Time time) {
  XConvertSelection(d, clipboard, utf8, property, w, time);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  XEvent e;
  while (std::chrono::steady_clock::now() < end) {
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
      if (e.xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n,
                         &after, &data);
      std::string text(reinterpret_cast<const char*>(data), data ? n : 0);
      if (data) XFree(data);
      return text;
    }
    usleep(5000);
  }
  return std::nullopt;
}

void serve(const XSelectionRequestEvent& r, const std::string& text) {
  XSelectionEvent n{};
  n.type = SelectionNotify;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.time = r.time;
  n.property = r.property;
  if (r.target == targets) {
    const long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
    XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), 2);
  } else if (r.target == utf8) {
    XChangeProperty(d, r.requestor, r.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  } else {
    n.property = None;
  }
  XEvent e{};
  e.xselection = n;
  XSendEvent(d, r.requestor, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  std::string window_class = "Paste-target";
  std::optional<std::string> selection;
  bool hang = false;
  std::optional<std::string> primary;
  int geometry[4] = {100, 100, 400, 300};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--class") && i + 1 < argc)
      window_class = argv[++i];
    else if (!std::strcmp(argv[i], "--selection") && i + 1 < argc)
      selection = argv[++i];
    else if (!std::strcmp(argv[i], "--primary") && i + 1 < argc)
      primary = argv[++i];
    else if (!std::strcmp(argv[i], "--hang"))
      hang = true;
    else if (!std::strcmp(argv[i], "--geometry") && i + 4 < argc)
      for (int& g : geometry) g = std::atoi(argv[++i]);
  }
  d = XOpenDisplay(nullptr);
  if (!d) return 1;
  clipboard = XInternAtom(d, "CLIPBOARD", False);
  utf8 = XInternAtom(d, "UTF8_STRING", False);
  targets = XInternAtom(d, "TARGETS", False);
  property = XInternAtom(d, "PASTE_TARGET", False);
  w = XCreateSimpleWindow(d, DefaultRootWindow(d), geometry[0], geometry[1],
                          static_cast<unsigned>(geometry[2]), static_cast<unsigned>(geometry[3]),
                          0, 0, 0xFFFFFF);
  XSelectInput(d, w, KeyPressMask | FocusChangeMask | PropertyChangeMask);
  XStoreName(d, w, "Paste target");
  XClassHint hint{const_cast<char*>("paste_target"), window_class.data()};
  XSetClassHint(d, w, &hint);
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Placed where asked, whatever the window manager would choose.
  XSizeHints placed{};
  placed.flags = USPosition | USSize;
  placed.x = geometry[0];
  placed.y = geometry[1];
  placed.width = geometry[2];
  placed.height = geometry[3];
  XSetWMNormalHints(d, w, &placed);
  XSelectInput(d, w,
               KeyPressMask | ButtonPressMask | FocusChangeMask | PropertyChangeMask |
                   StructureNotifyMask);
  XMapRaised(d, w);
  XEvent mapped;
  XWindowEvent(d, w, StructureNotifyMask, &mapped);
  while (mapped.type != MapNotify) XWindowEvent(d, w, StructureNotifyMask, &mapped);
  // Asked for as a pager would: the window manager's guard against windows
  // that steal the focus from what the user typed into last does not apply.
  XEvent activate{};
  activate.xclient.type = ClientMessage;
  activate.xclient.window = w;
  activate.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  activate.xclient.format = 32;
  activate.xclient.data.l[0] = 2;
  activate.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &activate);
  if (hang) XSetSelectionOwner(d, clipboard, w, CurrentTime);
  const Window selection_owner =
      XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  if (primary) XSetSelectionOwner(d, XA_PRIMARY, selection_owner, CurrentTime);
  XFlush(d);
  emit("window " + std::to_string(w));

  std::string owned;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest) {
      if (e.xselectionrequest.selection == XA_PRIMARY && primary)
        serve(e.xselectionrequest, *primary);
      else if (!hang)
        serve(e.xselectionrequest, owned);
      continue;
    }
    if (e.type == ButtonPress) {
      emit("click " + std::to_string(e.xbutton.x) + " " + std::to_string(e.xbutton.y));
      continue;
    }
    if (e.type != KeyPress) continue;
    const KeySym sym = XLookupKeysym(&e.xkey, 0);
    const char* name = XKeysymToString(sym);
    if (!name) continue;
    std::string mods;
    if (e.xkey.state & ControlMask) mods += "C+";
    if (e.xkey.state & ShiftMask) mods += "S+";
    if (e.xkey.state & Mod1Mask) mods += "A+";
    if (mods.empty()) {
      emit(std::string("key ") + name);
      continue;
    }
    emit("chord " + mods + name + " " + std::to_string(now_ms()));
    if ((e.xkey.state & ControlMask) && sym == XK_v) {
      const auto text = read_clipboard(e.xkey.time);
      emit("paste " + (text ? escaped(*text) : std::string("<none>")));
    } else if ((e.xkey.state & ControlMask) && sym == XK_c && selection) {
      owned = *selection;
      XSetSelectionOwner(d, clipboard, w, e.xkey.time);
      XFlush(d);
    }
  }
}
