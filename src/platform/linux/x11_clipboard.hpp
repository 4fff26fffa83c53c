// The CLIPBOARD and PRIMARY selections on X11: this program's text served
// from a window of its own, other owners' text read with a time limit, and
// the count of the clipboard's owner changes. Everything here runs on one thread with its own
// display connection, so that answers to other programs never wait for a busy caller.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

namespace palvorin::platform::x11 {

// Errors of requests on windows that vanished meanwhile (a requestor gone
// before its answer) are expected here; Xlib's default would end the process.
void ignore_protocol_errors();

// Latin-1 is the encoding of the STRING target and of old window titles.
std::string latin1_to_utf8(std::string_view s);

struct ClipboardAtoms {
  explicit ClipboardAtoms(Display* display);
  Atom clipboard, primary, targets, timestamp, utf8, text_plain_utf8, text_plain, text, string,
      incr, atom, integer, transfer, clock;
};

// Serves one text as the selection `selection` from `window`: the targets
// TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and STRING, and
// incremental transfers for texts larger than one request.
class ClipboardServer {
 public:
  ClipboardServer(Display* display, Window window, const ClipboardAtoms& atoms, Atom selection);
  ClipboardServer(const ClipboardServer&) = delete;
  ClipboardServer& operator=(const ClipboardServer&) = delete;

  // Takes the clipboard at server time `time`; false when the server did not
  // make this window the owner.
  bool take(std::string text, Time time);
  // Gives the clipboard up (when this window still owns it).
  void release(Time time);
  bool owns() const { return owns_; }
  Atom selection() const { return selection_; }
  const std::string& text() const { return text_; }
  // Handles the event when it belongs to serving; false otherwise.
  bool handle(const XEvent& event);
  // Drops incremental transfers whose requestor stopped taking chunks.
  void drop_stale_transfers(std::chrono::steady_clock::time_point now);
  bool transferring() const { return !transfers_.empty(); }

 private:
  struct Transfer {
    Window requestor;
    Atom property, type;
    std::string data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point last;
  };
  void answer(const XSelectionRequestEvent& request);
  bool put(Window requestor, Atom property, Atom target);
  void send_data(Window requestor, Atom property, Atom type, std::string data);
  void next_chunk(Transfer& transfer);

  Display* display_;
  Window window_;
  const ClipboardAtoms& atoms_;
  Atom selection_;
  std::size_t chunk_;
  bool owns_ = false;
  Time time_ = 0;
  std::string text_;
  std::vector<Transfer> transfers_;
};

// The clipboard's thread and window.
class X11Clipboard {
 public:
  // Starts the thread on its own connection to `display_name`; fails with a
  // German text when no X server answers or it lacks the XFIXES extension.
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(const char* display_name);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::optional<std::string> text();
  ClipboardContent content();
  bool set_text(std::string text);
  bool clear();
  std::uint64_t sequence();
  // The PRIMARY selection: its text (none as for the clipboard), this
  // program's text put there, and giving it up when this program owns it.
  std::optional<std::string> primary_text();
  bool set_primary(std::string text);
  void release_primary();
  // PRIMARY's text when its owner is a window of the client that made
  // `window` or of process `pid`; none otherwise.
  std::optional<std::string> primary_text_of(Window window, std::optional<std::uint32_t> pid);
  // Forks the detached child that keeps serving the text this window owns.
  std::optional<int> keep_after_exit();

 private:
  X11Clipboard(Display* display, std::string display_name);
  void run();
  // Runs `job` on the clipboard's thread and waits for its end.
  void call(std::function<void()> job);
  // Handles events and jobs' wake-ups until `done` holds or `deadline`
  // passes; true when `done` held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
  void dispatch(XEvent& event);
  Time server_time();
  enum class Refusal { Refused, TimedOut };
  // Asks the clipboard's owner for `target` and reads its answer (whole or
  // in chunks), giving up at `deadline` or when a chunk is late.
  std::expected<std::string, Refusal> convert(Atom selection, Atom target,
                                              std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, Refusal> read_incr(std::chrono::steady_clock::time_point deadline);
  void drain();
  // What the selection's owner offers, by its TARGETS.
  std::expected<ClipboardContent, Refusal> probe(ClipboardServer& server,
                                                 std::chrono::steady_clock::time_point deadline);
  // The selection's text, as `text` and `primary_text` give it.
  std::optional<std::string> read_text(ClipboardServer& server,
                                       std::chrono::steady_clock::time_point deadline);
  bool take(ClipboardServer& server, std::string text);

  Display* display_;
  std::string display_name_;
  ClipboardAtoms atoms_;
  Window window_;
  ClipboardServer server_;
  ClipboardServer primary_;
  int fixes_event_base_ = 0;
  int wake_fd_ = -1;
  std::uint64_t sequence_ = 0;
  // Events that a waiting read is looking for.
  std::optional<XSelectionEvent> notify_;
  std::optional<Time> clock_time_;
  bool chunk_ready_ = false;

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace palvorin::platform::x11
