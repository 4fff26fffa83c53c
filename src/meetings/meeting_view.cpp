/*
 * Turns a recording's folder, its Meta and the caller's inputs into the list entries and the
 * detail view, which the JSON functions at the end serialise. meeting_status serves both readings,
 * so a meeting shows the same length and status in the list and in its detail. meeting_view loads
 * the speaker names and the attendees once and passes them on, so the Markdown, the protocol, the
 * speakers and the lines agree on who is who. Speakers are matched by their stored label
 * throughout; display names are put in only on the way out.
 */
#include "meetings/meeting_view.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "audio/segments.hpp"
#include "base/text.hpp"
#include "meetings/meeting_run.hpp"
#include "meetings/protocol_texts.hpp"
#include "store/clock.hpp"

namespace palvorin::meetings {

namespace fs = std::filesystem;

namespace {

// A hint of the protocol counts from this confidence on.
constexpr double kHintConfidence = 0.5;

// Leaves every byte outside A to Z alone, so the bytes of a multi-byte UTF-8 character pass
// unchanged and "Ä" stays different from "ä".
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test has to come first: std::equal takes no end for `b` here and would read past it if
// `b` were shorter.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Looks at the names that were given (the map's values), not at the speaker labels that are its
// keys.
bool is_given_name(const SpeakerNames& names, std::string_view text) {
  return std::ranges::any_of(
      names, [&](const auto& entry) { return equal_ascii_folded(entry.second, text); });
}

// None when the marker is missing, unreadable or not valid UTF-8. An empty marker still gives an
// empty string: inserting an empty buffer sets the fail bit on `text`, while only `in` is tested.
std::optional<std::string> read_stopped(const fs::path& folder) {
  std::ifstream in(folder / std::string(kStoppedMarker), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (!base::valid_utf8(out)) return std::nullopt;
  return out;
}

// Works on code points, so white space beyond ASCII separates words too. Leading white space is
// skipped; for blank text both iterators reach the end and the result is empty.
std::string first_word(std::string_view text) {
  const std::u32string chars = base::text_to_chars(text);
  const auto start = std::ranges::find_if_not(chars, base::is_white_space);
  const auto end = std::find_if(start, chars.end(), base::is_white_space);
  return base::chars_to_text(std::u32string(start, end));
}

}  // namespace

MeetingListItem meeting_status(const fs::path& folder, const records::Meta& meta) {
  MeetingListItem item;
  item.id = meta.id;
  item.title =
      meeting_title(meta, meta.summary ? std::optional(meta.summary->title) : std::nullopt);
  item.createdAt = meta.createdAt;

  double seconds = 0;
  // The audio segments decide the length. Only when they add up to 0 and the recording has ended
  // does the end of the last transcript line stand in, and without lines the milliseconds between
  // start and end: 1000 to 61000 gives 60.0. An end before the start leaves 0 instead of a
  // nonsensical difference.
  for (const auto& entry : audio::read_segments(folder)) seconds += entry.seconds;
  if (seconds == 0 && meta.endedAt) {
    if (!meta.lines.empty())
      seconds = meta.lines.back().end;
    else if (*meta.endedAt >= meta.createdAt)
      seconds = static_cast<double>(*meta.endedAt - meta.createdAt) / 1000.0;
  }
  item.seconds = seconds;

  // With the error code overload a file system error counts as "not ended" instead of throwing.
  std::error_code ec;
  const bool ended = fs::exists(folder / std::string(kEndedMarker), ec);
  // The order matters. Done wins over any error left in the Meta. A state still at Recording
  // counts as running only without the ended marker; with it the meeting falls through to the
  // later cases, so one without an error is "working". An error without `failed` means "waiting".
  if (meta.state == records::RecordingState::Done)
    item.status = "done";
  else if (meta.state == records::RecordingState::Recording && !ended)
    item.status = "running";
  else if (meta.failed)
    item.status = "failed";
  else if (!meta.error)
    item.status = "working";
  else
    item.status = "waiting";

  item.error = meta.error;
  item.audioDeleted = meta.audioDeleted;
  item.stopped = read_stopped(folder);
  return item;
}

std::vector<MeetingListItem> list_meetings(const fs::path& recordings) {
  std::vector<MeetingListItem> out;
  for (const auto& [folder, meta] : audio::list_recordings(recordings))
    if (meta.kind == records::RecordingKind::Meeting) out.push_back(meeting_status(folder, meta));
  return out;
}

std::string participants_text(std::size_t count) {
  return count == 1 ? "1 Teilnehmer" : std::to_string(count) + " Teilnehmer";
}

// The leading space lets the suffix follow participants_text directly; the empty result then
// leaves no gap in the sentence.
std::string company_suffix(const records::Setting& setting) {
  if (setting.to != "company" || !setting.domain) return "";
  return " aus deiner Firma (@" + *setting.domain + ")";
}

// Example: true and 2 give "An 2 Teilnehmer geschickt. Der Link gilt bis zum {datum}."
std::string sent_text(bool expires, std::size_t count) {
  std::string out = "An " + participants_text(count) + " geschickt.";
  if (expires) out += " Der Link gilt bis zum {datum}.";
  return out;
}

// "anna" fits "Anna Schmidt", and so does the full name, but "Schmidt" alone does not. `name` is
// compared as given, so the caller trims it first.
bool name_matches(std::string_view name, std::string_view attendee) {
  const std::string wanted = base::lower_text(name);
  return base::lower_text(attendee) == wanted || base::lower_text(first_word(attendee)) == wanted;
}

std::vector<std::string> attendee_names(const records::Meta& meta,
                                        const std::optional<std::string>& calendar_email) {
  std::vector<std::string> out;
  if (!meta.event) return out;
  for (const auto& attendee : meta.event->attendees) {
    // Without a known calendar address nobody is left out here, and the owner may appear among the
    // attendees.
    if (calendar_email && equal_ascii_folded(attendee.email, *calendar_email)) continue;
    if (base::trim_white_space(attendee.name).empty()) continue;
    // Duplicates are compared exactly and the first one stays, which keeps the event's order.
    if (std::ranges::find(out, attendee.name) != out.end()) continue;
    out.push_back(attendee.name);
  }
  return out;
}

// Compares whole names: a speaker named "Anna" does not use up the attendee "Anna Schmidt".
std::vector<std::string> unused_attendees(const std::vector<std::string>& attendees,
                                          const SpeakerNames& names) {
  std::vector<std::string> out;
  std::ranges::copy_if(attendees, std::back_inserter(out),
                       [&](const std::string& a) { return !is_given_name(names, a); });
  return out;
}

std::vector<SpeakerView> speaker_views(const records::Meta& meta, const SpeakerNames& names,
                                       const std::vector<std::string>& attendees) {
  // The single-attendee rule needs the number of voices besides the user's.
  std::vector<std::string_view> others;
  // When the user's own label is unknown, every label counts as another voice.
  for (const auto& line : meta.lines)
    if ((!meta.me || line.speaker != *meta.me) &&
        std::ranges::find(others, line.speaker) == others.end())
      others.push_back(line.speaker);

  std::vector<SpeakerView> out;
  for (const auto& line : meta.lines) {
    // A line whose end lies before its start adds 0 rather than taking talk time away.
    const double spoken = std::max(0.0, line.end - line.start);
    // A label seen before only gains talk time; its name and proposal were settled at its first
    // line.
    auto known = std::ranges::find(out, line.speaker, &SpeakerView::label);
    if (known != out.end()) {
      known->seconds += spoken;
      continue;
    }
    SpeakerView speaker;
    speaker.label = line.speaker;
    speaker.me = meta.me && *meta.me == line.speaker;
    speaker.named = names.contains(line.speaker);

    std::optional<std::string> hint;
    if (meta.summary) {
      // The first hint with enough confidence wins, not the strongest: 0.6 listed before 0.9 is
      // taken.
      for (const auto& h : meta.summary->names) {
        if (h.speaker == line.speaker && h.confidence >= kHintConfidence) {
          hint = h.name;
          break;
        }
      }
    }
    if (!speaker.me && !speaker.named) {
      const std::string trimmed = hint ? std::string(base::trim_white_space(*hint)) : std::string();
      if (!trimmed.empty()) {
        // A hint is replaced by an attendee only when exactly one fits. "Anna" becomes "Anna
        // Schmidt" if she is the only Anna, but stays "Anna" when "Anna Berg" attends too. The
        // pointers refer to `attendees`, which outlives them.
        std::vector<const std::string*> matching;
        for (const auto& a : attendees)
          if (name_matches(trimmed, a)) matching.push_back(&a);
        if (matching.size() == 1) {
          speaker.suggestion = *matching.front();
          speaker.fromCalendar = true;
        } else {
          speaker.suggestion = trimmed;
        }
      } else if (attendees.size() == 1 && others.size() == 1) {
        // No usable hint, but one attendee and one voice besides the user's: they are taken to
        // belong together.
        speaker.suggestion = attendees.front();
        speaker.fromCalendar = true;
      }
      // A name some speaker already carries is not proposed again. Both fields are reset together,
      // so fromCalendar is never set without a suggestion.
      if (speaker.suggestion && is_given_name(names, *speaker.suggestion)) {
        speaker.suggestion.reset();
        speaker.fromCalendar = false;
      }
    }
    speaker.name = speaker_display_name(line.speaker, meta.me, names);
    speaker.seconds = spoken;
    out.push_back(std::move(speaker));
  }
  return out;
}

ShareView share_view(const records::Meta& meta, const std::optional<records::Share>& share,
                     const std::optional<records::Setting>& setting,
                     std::vector<std::string> suggestions, std::uint64_t now) {
  ShareView view;
  // Without a team rule nothing can be sent from here; the box then only reports what has already
  // gone out.
  if (!setting) {
    if (share && !share->sent.empty()) {
      view.text = sent_text(share->expiresAt.has_value(), share->sent.size());
      view.expiresAt = share->expiresAt;
      view.sent = share->sent.size();
    }
    return view;
  }
  const bool finished = meta.kind == records::RecordingKind::Meeting &&
                        meta.state == records::RecordingState::Done && meta.summary.has_value();
  if (!finished) return view;
  // Sending is possible as soon as the protocol is finished, even with no share stored yet.
  view.canSend = true;
  view.suggestions = std::move(suggestions);
  if (!share) return view;

  const records::Share& s = *share;
  view.due = s.due;
  view.expiresAt = s.expiresAt;
  view.sent = s.sent.size();
  const bool pending = !s.pending.empty();
  const bool ahead = s.due > now;
  // At `due` itself the share no longer waits: with due equal to now the text below already says
  // it is being sent.
  view.waiting = pending && !s.stopped && !s.failed && ahead;

  const std::string people = participants_text(s.pending.size());
  const std::string company = company_suffix(*setting);
  // The first matching case wins, and open recipients come before those already served. An error
  // of an attempt that has not failed for good shows only once `due` is reached. A stopped share
  // with open recipients falls through to what was sent, or to "nicht verschickt". If no case
  // fits, the text stays empty.
  if (pending && s.failed)
    view.text = s.error.value_or("");
  else if (pending && !s.stopped && ahead)
    view.text = "Das Protokoll geht um {zeit} Uhr an " + people + company +
                ". Bis dahin kannst du noch Sprecher benennen.";
  else if (pending && !s.stopped && s.error)
    view.text = "Das Protokoll an " + people + " ist noch nicht raus. " + *s.error;
  else if (pending && !s.stopped)
    view.text = "Das Protokoll geht gerade an " + people + " …";
  else if (!s.sent.empty())
    view.text = sent_text(s.expiresAt.has_value(), s.sent.size());
  else if (s.stopped)
    view.text = "Das Protokoll wurde nicht verschickt.";
  else if (s.auto_made && s.failed)
    view.text = s.error.value_or("");
  else if (s.auto_made)
    view.text = "Im Termin war niemand" + company + ", der das Protokoll automatisch bekommt.";
  return view;
}

MeetingView meeting_view(const fs::path& folder, const records::Meta& meta,
                         const MeetingViewInputs& inputs) {
  const SpeakerNames names = speaker_names(folder);
  const std::vector<std::string> attendees = attendee_names(meta, inputs.calendar_email);
  MeetingView out;
  out.share = share_view(meta, inputs.share, inputs.setting, inputs.share_suggestions, inputs.now);
  out.view = meeting_status(folder, meta);
  out.markdown = markdown_export(meta, names, store::format_date(meta.createdAt));
  out.summary = apply_speaker_names(meta, names);
  // Gets all attendees, not just the unused ones: with two attendees, one of them already named,
  // the single-attendee rule must not apply.
  out.speakers = speaker_views(meta, names, attendees);
  out.attendees = unused_attendees(attendees, names);
  out.lines = meta.lines;
  // Changes only the copy; meta.lines keeps the labels that speaker_views groups by. Two labels
  // with the same name look alike here but remain two speakers.
  for (auto& line : out.lines) line.speaker = speaker_display_name(line.speaker, meta.me, names);
  return out;
}

std::string meeting_list_json(const std::vector<MeetingListItem>& items) {
  return records::to_json(items);
}

std::string meeting_view_json(const MeetingView& view) {
  return records::to_json(view);
}

}  // namespace palvorin::meetings
