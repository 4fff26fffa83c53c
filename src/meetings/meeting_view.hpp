// The meetings tab's two readings: the list of recorded meetings with a
// status each, and everything the detail of one meeting shows — protocol and
// transcript with the speakers' names, the speakers with their share of the
// talking and a proposed name, and the box that tells whether and when the
// protocol goes to the participants. Both only read the recording's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "records/record.hpp"
#include "records/share.hpp"
#include "records/share_setting.hpp"
#include "records/summary.hpp"

namespace palvorin::meetings {

// One meeting of the list.
struct MeetingListItem {
  std::string id{};
  std::string title{};
  std::uint64_t createdAt = 0;
  double seconds = 0;
  std::string status{};  // "running", "working", "waiting", "failed" or "done"
  std::optional<std::string> error{};
  bool audioDeleted = false;
  std::optional<std::string> stopped{};  // why the recording ended early
};

// The share box. `text` may hold "{zeit}" and "{datum}" for the page to fill.
struct ShareView {
  std::string text{};
  std::uint64_t due = 0;
  std::optional<std::uint64_t> expiresAt{};
  bool waiting = false;
  bool canSend = false;
  std::uint64_t sent = 0;
  std::vector<std::string> suggestions{};
  bool operator==(const ShareView&) const = default;
};

struct SpeakerView {
  std::string label{};
  std::string name{};
  bool me = false;
  bool named = false;
  double seconds = 0;
  std::optional<std::string> suggestion{};
  bool fromCalendar = false;
  bool operator==(const SpeakerView&) const = default;
};

struct MeetingView {
  MeetingListItem view{};
  ShareView share{};
  std::optional<records::Summary> summary{};
  std::vector<records::Line> lines{};  // each speaker already a display name
  std::vector<SpeakerView> speakers{};
  std::string markdown{};
  std::vector<std::string> attendees{};
};

// The recorded length, the status and the early-stop reason of a recording.
MeetingListItem meeting_status(const std::filesystem::path& folder, const records::Meta& meta);

// Every meeting under `recordings`, newest first; nothing when the folder
// cannot be listed.
std::vector<MeetingListItem> list_meetings(const std::filesystem::path& recordings);

// "1 Teilnehmer", "3 Teilnehmer".
std::string participants_text(std::size_t count);
// " aus deiner Firma (@domain)" for a company-only rule with a domain.
std::string company_suffix(const records::Setting& setting);
// "An … geschickt." with the link's expiry placeholder when it has one.
std::string sent_text(bool expires, std::size_t count);

// Whether a proposed name fits an attendee: the whole attendee, or its first
// word, equal to the name in lower case.
bool name_matches(std::string_view name, std::string_view attendee);

// The attendees of the meeting's calendar event worth offering as names: not
// the calendar's owner (by e-mail, ASCII case folded), not blank, each once.
std::vector<std::string> attendee_names(const records::Meta& meta,
                                        const std::optional<std::string>& calendar_email);

// The attendees that are no speaker's name yet (ASCII case folded).
std::vector<std::string> unused_attendees(const std::vector<std::string>& attendees,
                                          const SpeakerNames& names);

// One entry per speaker label, in order of first appearance, with the talk
// time and a proposed name from the protocol's hints or the calendar.
std::vector<SpeakerView> speaker_views(const records::Meta& meta, const SpeakerNames& names,
                                       const std::vector<std::string>& attendees);

// The share box of a meeting at `now`. `suggestions` are the addresses to
// propose, used only where sending is possible.
ShareView share_view(const records::Meta& meta, const std::optional<records::Share>& share,
                     const std::optional<records::Setting>& setting,
                     std::vector<std::string> suggestions, std::uint64_t now);

// What the detail needs besides the recording's own files.
struct MeetingViewInputs {
  std::uint64_t now = 0;
  std::optional<records::Setting> setting{};    // the team's rule as cached
  std::optional<std::string> calendar_email{};  // the linked calendar's owner
  std::optional<records::Share> share{};
  std::vector<std::string> share_suggestions{};  // the protocol's proposed recipients
};

// The detail of the meeting in `folder` with its `meta`.
MeetingView meeting_view(const std::filesystem::path& folder, const records::Meta& meta,
                         const MeetingViewInputs& inputs);

std::string meeting_list_json(const std::vector<MeetingListItem>& items);
std::string meeting_view_json(const MeetingView& view);

}  // namespace palvorin::meetings

namespace palvorin::records {

template <>
struct Record<meetings::MeetingListItem> {
  static constexpr std::string_view name = "MeetingListItem";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("id", &meetings::MeetingListItem::id),
      field("title", &meetings::MeetingListItem::title),
      field("createdAt", &meetings::MeetingListItem::createdAt),
      field("seconds", &meetings::MeetingListItem::seconds),
      field("status", &meetings::MeetingListItem::status),
      field("error", &meetings::MeetingListItem::error),
      field("audioDeleted", &meetings::MeetingListItem::audioDeleted),
      field("stopped", &meetings::MeetingListItem::stopped),
  };
};

template <>
struct Record<meetings::ShareView> {
  static constexpr std::string_view name = "ShareView";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("text", &meetings::ShareView::text),
      field("due", &meetings::ShareView::due),
      field("expiresAt", &meetings::ShareView::expiresAt),
      field("waiting", &meetings::ShareView::waiting),
      field("canSend", &meetings::ShareView::canSend),
      field("sent", &meetings::ShareView::sent),
      field("suggestions", &meetings::ShareView::suggestions),
  };
};

template <>
struct Record<meetings::SpeakerView> {
  static constexpr std::string_view name = "SpeakerView";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("label", &meetings::SpeakerView::label),
      field("name", &meetings::SpeakerView::name),
      field("me", &meetings::SpeakerView::me),
      field("named", &meetings::SpeakerView::named),
      field("seconds", &meetings::SpeakerView::seconds),
      field("suggestion", &meetings::SpeakerView::suggestion),
      field("fromCalendar", &meetings::SpeakerView::fromCalendar),
  };
};

template <>
struct Record<meetings::MeetingView> {
  static constexpr std::string_view name = "MeetingView";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("view", &meetings::MeetingView::view),
      field("share", &meetings::MeetingView::share),
      field("summary", &meetings::MeetingView::summary),
      field("lines", &meetings::MeetingView::lines),
      field("speakers", &meetings::MeetingView::speakers),
      field("markdown", &meetings::MeetingView::markdown),
      field("attendees", &meetings::MeetingView::attendees),
  };
};

}  // namespace palvorin::records
