/*
 * Reads, sets and serves the X11 clipboard and the primary selection on one thread, which has the
 * display connection to itself while it runs. Calls such as text() and set_text() hand a job to
 * that thread through call() and block until it is done. Events pass from drain() to dispatch(),
 * first to the two ClipboardServer objects that answer other programs, then into the fields a
 * waiting job watches in pump_until(). Other programs are therefore served even while a job waits
 * for an answer. keep_after_exit() leaves the text to a forked child with a connection of its own.
 */
#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace palvorin::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long another owner may take to answer, and to send each next chunk.
constexpr milliseconds kAnswerLimit{500};
// How long the selected text of the window in front may take: it is read as
// a dictation starts, beside the recording.
constexpr milliseconds kSelectionLimit{250};
// The longest a whole read of another owner may take, however it trickles.
constexpr milliseconds kReadLimit{5000};
// An incremental transfer whose requestor takes no chunk for this long ends.
constexpr milliseconds kTransferLimit{5000};
// The largest piece of text put into one property.
constexpr std::size_t kChunkCap = 256 * 1024;

// Xlib ignores the value returned here; what counts is that the handler comes back instead of
// ending the process.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// Characters outside Latin-1 (and bytes that are not UTF-8) become "?".
std::string utf8_to_latin1(std::string_view s) {
  // Each character yields one byte. "é" is C3 A9: 0x03 shifted by 6 bits, joined with 0x29, gives
  // 0xE9. "€" gives 0x20AC and becomes a single "?".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte tells the length. A sequence cut off by the end of the text, or a stray
    // continuation byte, is treated as one bad byte.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 1;
    for (std::size_t k = 1; k < len && ok; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // After a broken sequence only the lead byte is skipped, so a good character right behind it
    // is still read.
    if (!ok) len = 1;
    // The lower bound also turns overlong forms into "?": C1 81 would decode to 0x41, which has no
    // place in two bytes.
    out += ok && cp >= 0x80 && cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

// The largest piece that fits one request, with 1024 bytes left for the request itself. Xlib
// counts in units of four bytes: 65535 units are 262140 bytes and give 261116. Larger servers are
// held to kChunkCap.
std::size_t chunk_size(Display* display) {
  long units = XExtendedMaxRequestSize(display);
  // The extended size is 0 when the server does not support long requests.
  if (units == 0) units = XMaxRequestSize(display);
  const auto bytes = static_cast<std::size_t>(units) * 4;
  return std::clamp<std::size_t>(bytes > 1024 ? bytes - 1024 : 1024, 1024, kChunkCap);
}

// A tiny window that is not mapped here; it serves as owner and requestor of selections. Property
// events are selected at once because the server time and incremental reads both depend on them.
Window make_window(Display* display) {
  const Window w =
      XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, w, PropertyChangeMask);
  return w;
}

// Whole property, deleted once read; nothing when it is missing.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
  std::vector<long> items;  // for format 32
};

// The True argument deletes the property once it is read. For an incremental transfer that
// deletion is also the signal for the owner to send its next chunk.
std::optional<Property> take_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  Property p;
  p.type = type;
  p.format = format;
  if (data != nullptr) {
    if (format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 32) {
      // Xlib delivers items of format 32 as C longs, so on a 64-bit system each takes eight bytes
      // in memory.
      const auto* items = reinterpret_cast<const long*>(data);
      p.items.assign(items, items + count);
    }
    XFree(data);
  }
  // A missing property is reported as a success with type None, so the return value alone does not
  // show it.
  if (type == None) return std::nullopt;
  return p;
}

}  // namespace

// Latin-1 values equal their code points, so two bytes suffice for the upper half: 0xE9 becomes C3
// A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Xlib's default handler ends the process on a protocol error, and a requestor's window may vanish
// before its answer is written. The handler holds for the whole process, hence the single call.
void ignore_protocol_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_error); });
}

// False creates a name the server does not know yet. The two PALVORIN names are used as properties
// on our own window: one receives converted selections, the other gives the server time.
ClipboardAtoms::ClipboardAtoms(Display* d)
    : clipboard(XInternAtom(d, "CLIPBOARD", False)),
      primary(XA_PRIMARY),
      targets(XInternAtom(d, "TARGETS", False)),
      timestamp(XInternAtom(d, "TIMESTAMP", False)),
      utf8(XInternAtom(d, "UTF8_STRING", False)),
      text_plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
      text_plain(XInternAtom(d, "text/plain", False)),
      text(XInternAtom(d, "TEXT", False)),
      string(XA_STRING),
      incr(XInternAtom(d, "INCR", False)),
      atom(XA_ATOM),
      integer(XA_INTEGER),
      transfer(XInternAtom(d, "PALVORIN_SELECTION", False)),
      clock(XInternAtom(d, "PALVORIN_CLOCK", False)) {}

// Serves one selection on a connection and window it is given and does not close. X11Clipboard has
// two of these on the same window, so handle() must compare the selection too.
ClipboardServer::ClipboardServer(Display* display, Window window, const ClipboardAtoms& atoms,
                                 Atom selection)
    : display_(display),
      window_(window),
      atoms_(atoms),
      selection_(selection),
      chunk_(chunk_size(display)) {}

bool ClipboardServer::take(std::string text, Time time) {
  // The server ignores this request silently when the time is older than the last change of owner,
  // so the owner is asked for afterwards. The text is replaced only once ownership is confirmed.
  XSetSelectionOwner(display_, selection_, window_, time);
  owns_ = XGetSelectionOwner(display_, selection_) == window_;
  if (owns_) {
    text_ = std::move(text);
    time_ = time;
  }
  return owns_;
}

// Gives the selection back only while it is ours, so that another program's ownership is not
// ended.
void ClipboardServer::release(Time time) {
  if (owns_) XSetSelectionOwner(display_, selection_, None, time);
  owns_ = false;
  text_.clear();
}

// Returns true when the event belonged to this server; dispatch() offers the event to others only
// after false.
bool ClipboardServer::handle(const XEvent& event) {
  if (event.type == SelectionRequest && event.xselectionrequest.owner == window_ &&
      event.xselectionrequest.selection == selection_) {
    answer(event.xselectionrequest);
    return true;
  }
  if (event.type == SelectionClear && event.xselectionclear.window == window_ &&
      event.xselectionclear.selection == selection_) {
    // Transfers under way go on: each was handed its own text in send_data(), so clearing this one
    // does not cut them short.
    owns_ = false;
    text_.clear();
    return true;
  }
  // The requestor deleted the property, which means it has taken the last piece and wants the next
  // one.
  if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
      next_chunk(*it);
      // An offset past the end marks that the closing empty chunk was written, so the transfer is
      // finished.
      if (it->offset > it->data.size()) {
        // Copied before the erase, which ends the life of the transfer it is read from. Events of
        // that window stay selected while another transfer to it still runs.
        const Window requestor = it->requestor;
        transfers_.erase(it);
        if (std::none_of(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == requestor; }))
          XSelectInput(display_, requestor, NoEventMask);
      }
      return true;
    }
  }
  return false;
}

// A requestor that ended or stopped reading sends no further deletion, so its transfer would
// otherwise keep its text for good.
void ClipboardServer::drop_stale_transfers(Clock::time_point now) {
  std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferLimit; });
}

// A reply is sent in each case, as the requestor waits for one; a property of None in it means
// refusal.
void ClipboardServer::answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property: the target's name is used then.
  const Atom property = request.property == None ? request.target : request.property;
  // A time before we took the selection concerns an earlier owner and is refused. CurrentTime
  // names no moment and is accepted.
  const bool in_time = request.time == CurrentTime || request.time >= time_;
  if (owns_ && in_time && put(request.requestor, property, request.target))
    reply.property = property;
  // The union is larger than the reply, and XSendEvent() takes the whole union.
  XEvent event{};
  event.xselection = reply;
  XSendEvent(display_, request.requestor, False, NoEventMask, &event);
  XFlush(display_);
}

// Writes the answer in the form the target asks for. False, for a target not handled here, makes
// answer() refuse.
bool ClipboardServer::put(Window requestor, Atom property, Atom target) {
  if (target == atoms_.targets) {
    // Xlib expects data of format 32 as an array of long, even where a long has 64 bits.
    const long list[] = {static_cast<long>(atoms_.targets), static_cast<long>(atoms_.timestamp),
                         static_cast<long>(atoms_.utf8), static_cast<long>(atoms_.text_plain_utf8),
                         static_cast<long>(atoms_.string)};
    XChangeProperty(display_, requestor, property, atoms_.atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), std::size(list));
    return true;
  }
  if (target == atoms_.timestamp) {
    const long time = static_cast<long>(time_);
    XChangeProperty(display_, requestor, property, atoms_.integer, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  if (target == atoms_.utf8 || target == atoms_.text_plain_utf8) {
    send_data(requestor, property, target, text_);
    return true;
  }
  if (target == atoms_.string) {
    // STRING means Latin-1 by convention, so the UTF-8 text has to be converted first.
    send_data(requestor, property, target, utf8_to_latin1(text_));
    return true;
  }
  return false;
}

// Takes the text by value, so that an incremental transfer can keep it after the selection has
// changed. The property events are selected before the announcement is written; otherwise the
// requestor's first deletion could be missed.
void ClipboardServer::send_data(Window requestor, Atom property, Atom type, std::string data) {
  if (data.size() <= chunk_) {
    XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    return;
  }
  // Incremental: the requestor deletes the property for every next chunk.
  XSelectInput(display_, requestor, PropertyChangeMask);
  const long size = static_cast<long>(data.size());
  XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  // A new request for the same window and property replaces the old transfer; two would both react
  // to one deletion.
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, Clock::now()});
}

// With chunks of 262144 bytes, a text of 600000 goes out as 262144, 262144, 75712 and 0 bytes. The
// empty one tells the requestor that the text is complete and moves the offset to 600001, which
// handle() takes as the end.
void ClipboardServer::next_chunk(Transfer& t) {
  // The last chunk is empty; the offset then moves past the end.
  const std::size_t n = std::min(chunk_, t.data.size() - std::min(t.offset, t.data.size()));
  XChangeProperty(display_, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data.data() + t.offset),
                  static_cast<int>(n));
  XFlush(display_);
  t.offset += n == 0 ? 1 : n;
  t.last = Clock::now();
}

// Tests for XFixes before building the object, because changes of the clipboard are counted from
// its events.
std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(
    const char* display_name) {
  ignore_protocol_errors();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return std::unexpected("Keine Verbindung zum X-Server.");
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return std::unexpected("Der X-Server meldet keine Änderungen der Zwischenablage.");
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(display, DisplayString(display)));
}

// Runs on the caller's thread, which may use the connection only until the new thread starts.
X11Clipboard::X11Clipboard(Display* display, std::string display_name)
    : display_(display),
      display_name_(std::move(display_name)),
      atoms_(display),
      window_(make_window(display)),
      server_(display, window_, atoms_, atoms_.clipboard),
      primary_(display, window_, atoms_, atoms_.primary) {
  int error_base = 0;
  // Extension events are numbered from a base the server assigns; dispatch() adds it to recognise
  // them.
  XFixesQueryExtension(display_, &fixes_event_base_, &error_base);
  XFixesSelectSelectionInput(display_, window_, atoms_.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(display_, False);
  // Must exist before the thread starts, since run() polls it.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

// Order matters: stop, wake, join, and only then destroy what the thread was using. Jobs still
// queued are run first, as run() ends only on an empty queue.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
  close(wake_fd_);
}

void X11Clipboard::run() {
  for (;;) {
    drain();
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      // The jobs are taken out under the lock and run without it, because each one locks mu_ again
      // to report its end.
      jobs.swap(jobs_);
      if (jobs.empty() && stop_) return;
    }
    for (auto& job : jobs) job();
    server_.drop_stale_transfers(Clock::now());
    primary_.drop_stale_transfers(Clock::now());
    // A job may have left events in Xlib's own queue, where poll() cannot see them, so drain()
    // runs once more before sleeping.
    if (!jobs.empty()) continue;
    // Only an incremental transfer needs the clock: an idle clipboard sleeps
    // until the X server or a caller wakes it.
    pollfd fds[] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A transfer needs a wake-up each second so that a stale one is dropped.
    poll(fds, 2, server_.transferring() || primary_.transferring() ? 1000 : -1);
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter, so several wake-ups collapse into one pass.
      std::uint64_t n = 0;
      (void)!read(wake_fd_, &n, sizeof n);
    }
  }
}

// Runs the job on the clipboard thread and blocks until it is done, which is why capturing locals
// by reference works. A job must not use call() itself: the thread would wait for its own next
// turn forever.
void X11Clipboard::call(std::function<void()> job) {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back([&] {
      job();
      std::lock_guard inner(mu_);
      done = true;
      done_cv_.notify_all();
    });
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done; });
}

// XPending() also sends buffered requests, so replies written by a handler go out here.
void X11Clipboard::drain() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    dispatch(event);
  }
}

// Lets a job wait without stopping the service to other programs. The condition is tested before
// the deadline, so an answer already received counts even when time is up. Each sleep lasts at
// most 50 ms.
bool X11Clipboard::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    drain();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long>(left, 50)));
  }
}

void X11Clipboard::dispatch(XEvent& event) {
  // The servers come first: requests, losses of ownership and chunk deletions are theirs.
  if (server_.handle(event) || primary_.handle(event)) return;
  if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
    // Counts changes of the clipboard's owner, our own included; the primary selection is not
    // watched.
    ++sequence_;
  } else if (event.type == SelectionNotify && event.xselection.requestor == window_) {
    notify_ = event.xselection;
  } else if (event.type == PropertyNotify && event.xproperty.window == window_) {
    if (event.xproperty.atom == atoms_.clock) clock_time_ = event.xproperty.time;
    // Our own deletions raise events on this property too, so only a new value marks a chunk.
    if (event.xproperty.atom == atoms_.transfer && event.xproperty.state == PropertyNewValue)
      chunk_ready_ = true;
  }
}

// Taking or requesting a selection needs a real server time, so that late requests can be told
// apart. Without an answer within a second, CurrentTime stands in.
Time X11Clipboard::server_time() {
  // Appending nothing to a property makes the server report its current time.
  clock_time_.reset();
  XChangeProperty(display_, window_, atoms_.clock, atoms_.integer, 8, PropModeAppend, nullptr, 0);
  XFlush(display_);
  pump_until([&] { return clock_time_.has_value(); }, Clock::now() + milliseconds(1000));
  return clock_time_.value_or(CurrentTime);
}

// Asks the owner to write the selection as `target` into a property of our window and returns its
// bytes. Refused means the owner lacks the target, TimedOut that no answer came; read_text()
// treats the two differently.
std::expected<std::string, X11Clipboard::Refusal> X11Clipboard::convert(
    Atom selection, Atom target, Clock::time_point deadline) {
  notify_.reset();
  const Time time = server_time();
  // Removes what an abandoned request may have left, so that it is not read as this answer.
  XDeleteProperty(display_, window_, atoms_.transfer);
  XConvertSelection(display_, selection, target, atoms_.transfer, window_, time);
  XFlush(display_);
  // A late answer to an earlier, abandoned request carries that request's time.
  const auto answered = [&] {
    return notify_ && notify_->selection == selection && notify_->target == target &&
           (notify_->time == time || notify_->time == CurrentTime);
  };
  if (!pump_until(answered, deadline)) return std::unexpected(Refusal::TimedOut);
  if (notify_->property == None) return std::unexpected(Refusal::Refused);
  // The announcement of an incremental transfer raised this flag as well; from here on it stands
  // for real chunks. Reading the property deletes it and thereby asks for the first.
  chunk_ready_ = false;
  auto p = take_property(display_, window_, notify_->property);
  if (!p) return std::unexpected(Refusal::Refused);
  // From here on the time for a whole read applies instead of the time for an answer, as a large
  // text needs many rounds.
  if (p->type == atoms_.incr) return read_incr(Clock::now() + kReadLimit);
  if (p->format == 32) {
    std::string bytes;
    // The longs are passed on as raw bytes; probe() cuts them apart again by the same size.
    for (long item : p->items) bytes.append(reinterpret_cast<const char*>(&item), sizeof item);
    return bytes;
  }
  return std::move(p->bytes);
}

// Joins chunks until an empty one arrives. Each may take kAnswerLimit, but together they must meet
// the deadline, so an owner that trickles cannot hold the thread.
std::expected<std::string, X11Clipboard::Refusal> X11Clipboard::read_incr(
    Clock::time_point deadline) {
  std::string text;
  for (;;) {
    const auto chunk_deadline = std::min(deadline, Clock::now() + kAnswerLimit);
    if (!pump_until([&] { return chunk_ready_; }, chunk_deadline))
      return std::unexpected(Refusal::TimedOut);
    chunk_ready_ = false;
    auto p = take_property(display_, window_, atoms_.transfer);
    // The property was already gone: wait for the next chunk.
    if (!p) continue;
    if (p->bytes.empty()) return text;
    text += p->bytes;
  }
}

// Tells what the selection holds without reading it, from the list of targets the owner offers. No
// owner means empty, and our own selection is text by nature.
std::expected<ClipboardContent, X11Clipboard::Refusal> X11Clipboard::probe(
    ClipboardServer& server, Clock::time_point deadline) {
  const Window owner = XGetSelectionOwner(display_, server.selection());
  if (owner == None) return ClipboardContent::Empty;
  if (owner == window_ && server.owns()) return ClipboardContent::Text;
  auto list = convert(server.selection(), atoms_.targets, deadline);
  if (!list) return std::unexpected(list.error());
  const Atom text_targets[] = {atoms_.utf8, atoms_.string, atoms_.text, atoms_.text_plain_utf8,
                               atoms_.text_plain};
  for (std::size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long)) {
    long item = 0;
    // Copied byte by byte, since the string's buffer need not be aligned for a long.
    std::copy_n(list->data() + i, sizeof item, reinterpret_cast<char*>(&item));
    if (std::find(std::begin(text_targets), std::end(text_targets), static_cast<Atom>(item)) !=
        std::end(text_targets))
      return ClipboardContent::Text;
  }
  return ClipboardContent::Other;
}

std::optional<std::string> X11Clipboard::read_text(ClipboardServer& server,
                                                   Clock::time_point deadline) {
  // Some owners answer every target with their data: an image must not
  // be taken for text, so the offered targets decide. An owner that knows
  // no TARGETS is asked for text all the same.
  const auto held = probe(server, deadline);
  // A refused TARGETS request lets the read go on; a timeout ends it, as the owner would hardly
  // answer the next request either.
  if (held ? *held != ClipboardContent::Text : held.error() == Refusal::TimedOut)
    return std::nullopt;
  if (held && XGetSelectionOwner(display_, server.selection()) == window_ && server.owns())
    return server.text();
  auto utf8 = convert(server.selection(), atoms_.utf8, deadline);
  if (utf8) return std::move(*utf8);
  // Latin-1 is asked for only after a clear refusal of UTF-8, since it loses characters.
  if (utf8.error() == Refusal::TimedOut) return std::nullopt;
  if (auto latin1 = convert(server.selection(), atoms_.string, deadline))
    return latin1_to_utf8(*latin1);
  return std::nullopt;
}

std::optional<std::string> X11Clipboard::text() {
  std::optional<std::string> result;
  call([&] { result = read_text(server_, Clock::now() + kAnswerLimit); });
  return result;
}

// An owner that refuses or does not answer in time gives Unknown, which is distinct from an empty
// clipboard.
ClipboardContent X11Clipboard::content() {
  ClipboardContent result = ClipboardContent::Unknown;
  call([&] {
    result = probe(server_, Clock::now() + kAnswerLimit).value_or(ClipboardContent::Unknown);
  });
  return result;
}

bool X11Clipboard::take(ClipboardServer& server, std::string text) {
  bool ok = false;
  // The time is fetched inside the job, because server_time() handles events and belongs on the
  // clipboard thread.
  call([&] { ok = server.take(std::move(text), server_time()); });
  return ok;
}

bool X11Clipboard::set_text(std::string text) {
  return take(server_, std::move(text));
}

std::optional<std::string> X11Clipboard::primary_text() {
  std::optional<std::string> result;
  call([&] { result = read_text(primary_, Clock::now() + kAnswerLimit); });
  return result;
}

bool X11Clipboard::set_primary(std::string text) {
  return take(primary_, std::move(text));
}

void X11Clipboard::release_primary() {
  call([&] { primary_.release(server_time()); });
}

// Returns the selected text only when its owner is the program of `window`, so that an old
// selection in another program is not taken for it.
std::optional<std::string> X11Clipboard::primary_text_of(Window window,
                                                         std::optional<std::uint32_t> pid) {
  std::optional<std::string> result;
  call([&] {
    const Window owner = XGetSelectionOwner(display_, atoms_.primary);
    if (owner == None || owner == window_) return;
    // Every client's windows share the high bits of their ids: the server
    // hands each connection its own base, and the same mask to all.
    const XID mask = xcb_get_setup(XGetXCBConnection(display_))->resource_id_mask;
    // With a mask of 0x1FFFFF, owner 0x3A00007 and window 0x3A0001C both have the base 0x3A00000
    // and so share a connection; 0x3C00001 does not.
    bool same = (owner & ~mask) == (window & ~mask);
    // A program may hold the selection on a second connection; then the process number on the
    // owner's window decides.
    if (!same && pid) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, owner, XInternAtom(display_, "_NET_WM_PID", False), 0, 1,
                             False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        same = format == 32 && count == 1 &&
               static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(data)) == *pid;
        XFree(data);
      }
    }
    if (same) result = read_text(primary_, Clock::now() + kSelectionLimit);
  });
  return result;
}

// Also ends another program's ownership. The owner is asked for afterwards, as the server may
// ignore the request.
bool X11Clipboard::clear() {
  bool ok = false;
  call([&] {
    const Time time = server_time();
    if (server_.owns())
      server_.release(time);
    else
      XSetSelectionOwner(display_, atoms_.clipboard, None, time);
    ok = XGetSelectionOwner(display_, atoms_.clipboard) == None;
  });
  return ok;
}

std::uint64_t X11Clipboard::sequence() {
  std::uint64_t result = 0;
  call([&] {
    // Waits until the server has handled our requests, so that changes it reported before then are
    // in the queue and counted.
    XSync(display_, False);
    drain();
    result = sequence_;
  });
  return result;
}

namespace {

// Called when the connection to the server breaks. _exit() skips exit handlers and destructors,
// which in the forked child belong to the parent.
int end_quietly(Display*) {
  _exit(0);
}

// The detached child: owns the clipboard with `text` on a connection of its
// own and serves it until another program takes the clipboard.
[[noreturn]] void serve_detached(const std::string& display_name, const std::string& text) {
  // A session of its own detaches the child from the parent's terminal.
  setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  // Drops the inherited descriptors, above all the parent's X connection, which two processes must
  // not share.
  close_range(3, ~0U, 0);
  XSetIOErrorHandler(end_quietly);
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) _exit(0);
  const ClipboardAtoms atoms(display);
  const Window window = make_window(display);
  ClipboardServer server(display, window, atoms, atoms.clipboard);
  // The same way to the server time as server_time(), but with a plain blocking wait, as there is
  // no other event to serve yet.
  XChangeProperty(display, window, atoms.clock, atoms.integer, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  if (!server.take(text, event.xproperty.time)) _exit(0);
  // Ends once another program takes the selection: handle() then sees the SelectionClear.
  while (server.owns()) {
    XNextEvent(display, &event);
    server.handle(event);
    server.drop_stale_transfers(Clock::now());
  }
  _exit(0);
}

}  // namespace

// Returns the child's process number, or nothing when the clipboard is not ours or the fork fails.
// The number is returned even if the takeover is not seen within two seconds.
std::optional<int> X11Clipboard::keep_after_exit() {
  std::optional<int> child;
  call([&] {
    if (!server_.owns()) return;
    const pid_t pid = fork();
    // Does not return, so the child never runs on into the parent's code below.
    if (pid == 0) serve_detached(display_name_, server_.text());
    if (pid < 0) return;
    child = pid;
    // The child has taken over once this window lost the clipboard.
    pump_until([&] { return !server_.owns(); }, Clock::now() + milliseconds(2000));
  });
  return child;
}

}  // namespace palvorin::platform::x11
