// Calls in other programs: which call program (or a browser) uses the
// microphone now, the watch that looks every 3 s and decides when to offer a
// recording on the bar, when to take the offer back and when a running
// meeting's call seems to be over, the detector that puts the offer up with
// the calendar event's title, and the consent notice the user reads out or
// pastes into the call's chat before recording.
//
// The watch never starts or ends a meeting itself: the user's "Aufnehmen"
// on the offer does (the bar action "offer-start").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/core.hpp"
#include "dictation/bar.hpp"
#include "meetings/calendar_events.hpp"
#include "platform/mic_usage.hpp"
#include "service/runtime.hpp"
#include "store/clock.hpp"

namespace palvorin::meetings {

// One row of the call programs: a lower-cased program name that begins with
// `prefix` belongs to `app`.
struct CallAppRow {
  std::string_view prefix;
  std::string_view app;
};

inline constexpr std::string_view kBrowserApp = "Browser";

// The call programs, packaged, desktop and bundle names side by side; the
// first row a name begins with decides.
extern const std::array<CallAppRow, 52> kCallApps;

// This desktop's executables of call programs and browsers, each with a
// row's name it stands for.
struct LinuxCallApp {
  std::string_view binary;
  std::string_view row;
};
extern const std::array<LinuxCallApp, 17> kLinuxCallApps;

// The app of the first row that the lower-cased `name` begins with.
std::optional<std::string_view> call_app_of(std::string_view name);

// The name a stream is matched by: a Flatpak's application id as it is, else
// the executable's name mapped onto its row's name, else that name itself;
// all lower-cased.
std::string stream_call_name(const platform::MicStream& stream);

// The call app among the streams: the first that is not a browser, else
// "Browser" when one of them is a browser, else none.
std::optional<std::string> find_mic_app(const std::vector<platform::MicStream>& streams);

// The two consent notices: for a computer that is a member of a team
// archive, and for one that keeps its recordings to itself.
inline constexpr std::string_view kLocalNotice =
    "Kurzer Hinweis: Ich nehme dieses Gespräch mit Orlenta auf, damit ich hinterher ein Protokoll "
    "habe. Gespeichert wird es nur auf meinem Rechner. Ist das für alle in Ordnung?";
inline constexpr std::string_view kTeamArchiveNotice =
    "Kurzer Hinweis: Ich nehme dieses Gespräch mit Orlenta auf, damit ich hinterher ein Protokoll "
    "habe. Transkript und Protokoll liegen verschlüsselt im Archiv meines Teams, lesen können sie "
    "nur ich und mein Team. Ist das für alle in Ordnung?";
std::string_view recording_notice_text(bool archive_member);

inline constexpr std::string_view kNoticeCopiedText =
    "Hinweis kopiert. Einfügen und vorlesen oder schicken.";
inline constexpr std::string_view kOfferCopiedLabel =
    "Kopiert. In den Chat einfügen, dann aufnehmen.";

// An event's title as the offer shows it: trimmed, none when empty, more
// than 40 characters cut to 39 without trailing white space and "…".
std::optional<std::string> offer_title(std::string_view title);

// The call the offer is about.
struct CurrentCall {
  std::string app;                   // a row's app; empty before the first offer
  std::optional<std::string> title;  // the calendar event's, as shown
};

// The offer's bar state for that call; `copied` once the notice was copied.
dictation::OverlayState call_offer_state(const CurrentCall& call, bool copied);

// The watch's timings.
inline constexpr std::chrono::seconds kWatchCycle{3};
inline constexpr std::chrono::seconds kOfferAfter{6};
inline constexpr std::chrono::seconds kWithdrawAfter{8};
inline constexpr std::chrono::seconds kCallOverAfter{20};
inline constexpr std::chrono::seconds kNewCallAfter{90};
inline constexpr std::chrono::milliseconds kDetectorLookupLimit{4000};

// What the watch keeps from one cycle to the next. Instants are time since
// boot, which goes on while the computer sleeps: a suspend counts as
// absence.
struct CallWatch {
  // When the current call was first seen, and any call app last.
  std::optional<std::chrono::nanoseconds> first_seen{};
  std::optional<std::chrono::nanoseconds> last_seen{};
  bool offered = false;          // this call needs no offer any more
  bool offer_shown = false;      // this watch put an offer up it may take back
  bool seen_in_meeting = false;  // a call app was seen during the running meeting
  bool set_call_ended = false;   // this watch raised the meeting's "call over"
  bool operator==(const CallWatch&) const = default;
};

// What the watch and the detector reach beyond Core and the bar.
struct CallServices {
  // The call app using the microphone now; blocks for the sound server.
  std::function<std::optional<std::string>()> find_mic_app;
  asio::any_io_executor blocking;  // where the detector asks find_mic_app
  CalendarLookup lookup;           // empty: no calendar lookups
  const store::TickClock& clock;
  store::Sleeper& sleeper;  // the watch's pause between cycles
};

class CallDetection {
 public:
  // `bar.timers` runs the detectors.
  CallDetection(dictation::BarApp& bar, CallServices services);
  CallDetection(const CallDetection&) = delete;
  CallDetection& operator=(const CallDetection&) = delete;

  // One cycle of the watch, without the pause before it.
  void watch_cycle();
  // The watch on a thread of its own for the life of the process: a pause
  // of 3 s, a cycle, and again. Nothing stops it.
  void start_watch_thread();
  CallWatch watch_state() const { return watch_; }

  // Looks up the calendar, checks that the call is still there and nothing
  // else records, and puts the offer for `app` on the bar.
  service::Task<void> meeting_detector(std::string app);
  // The offer's bar state for the current call.
  dictation::OverlayState call_app_notice(bool copied);
  CurrentCall current_call();

 private:
  enum class Busy { Idle, Dictation, Meeting };
  static Busy busy_of(const core::AppState& s);

  dictation::BarApp& bar_;
  core::Core& core_;
  CallServices services_;
  CallWatch watch_;  // only the watch touches it
  std::mutex call_mu_;
  CurrentCall call_;
};

}  // namespace palvorin::meetings
