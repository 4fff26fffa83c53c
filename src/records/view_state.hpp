// The main window's state members that are records of their own: how Swiss
// processing is presented, and the review counts behind the rating prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/counts.hpp"
#include "records/entry.hpp"
#include "records/record.hpp"
#include "records/settings.hpp"
#include "records/snippet.hpp"

namespace palvorin::records {

// Fixed values: every state reply carries exactly these, whatever the
// installation's Swiss flags or the settings say.
struct SwissState {
  bool region = true;
  bool offered = true;
  bool available = true;
  bool shown = false;
  bool only = true;
};

template <>
struct Record<SwissState> {
  static constexpr std::string_view name = "SwissState";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("region", &SwissState::region),       field("offered", &SwissState::offered),
      field("available", &SwissState::available), field("shown", &SwissState::shown),
      field("only", &SwissState::only),
  };
};

// A dictation that waits for the service, as the history tab lists it.
struct PendingRecording {
  std::string id;
  std::uint64_t createdAt = 0;
  double seconds = 0;  // the listed segments' lengths added up
  std::optional<std::string> error;
  bool failed = false;
};

template <>
struct Record<PendingRecording> {
  static constexpr std::string_view name = "PendingRecording";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("id", &PendingRecording::id),
      field("createdAt", &PendingRecording::createdAt),
      field("seconds", &PendingRecording::seconds),
      field("error", &PendingRecording::error),
      field("failed", &PendingRecording::failed),
  };
};

// Everything the main window shows of the program, in one reply.
struct ViewState {
  Settings settings;
  History history;
  std::vector<PendingRecording> pending;
  std::optional<std::uint64_t> meetingStarted;
  std::string archivePath;
  bool mayPaste = true;
  bool autostart = false;
  std::string hotkeyLabel;
  std::optional<std::string> hotkeyProblem;
  std::string defaultHotkey = "Control+Alt+Space";
  bool isMac = false;
  std::string version;
  SwissState swiss;
  Counts review;
  Snippets teamSnippets;
  bool whiteLabel = true;
};

// Only written, never read.
template <>
struct Record<ViewState> {
  static constexpr std::string_view name = "ViewState";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("settings", &ViewState::settings),
      field("history", &ViewState::history),
      field("pending", &ViewState::pending),
      field("meetingStarted", &ViewState::meetingStarted),
      field("archivePath", &ViewState::archivePath),
      field("mayPaste", &ViewState::mayPaste),
      field("autostart", &ViewState::autostart),
      field("hotkeyLabel", &ViewState::hotkeyLabel),
      field("hotkeyProblem", &ViewState::hotkeyProblem),
      field("defaultHotkey", &ViewState::defaultHotkey),
      field("isMac", &ViewState::isMac),
      field("version", &ViewState::version),
      field("swiss", &ViewState::swiss),
      field("review", &ViewState::review),
      field("teamSnippets", &ViewState::teamSnippets),
      field("whiteLabel", &ViewState::whiteLabel),
  };
};

// Writes the member "swiss" with the fixed Swiss state.
void json_field_swiss(JsonWriter& w);
// Writes the member "review" with counts the caller has just read from
// review.json; nothing is cached here, so each reply shows the file as it is.
void json_field_review(JsonWriter& w, const Counts& counts);

}  // namespace palvorin::records
